// JoinConns: the two ends of a proxied stream, copied both ways.
#pragma once

#include <memory>

#include "platform/buffered_reader.h"
#include "platform/conn.h"

namespace platform {

// How each direction of a join ended: success when its source ended its
// stream, else the read or write error that stopped it.
struct JoinResult {
  errors::Status a_to_b;
  errors::Status b_to_a;
};

// Copies a -> b and b -> a until both directions have ended, passing each end
// of stream on as a half-close, then closes both connections. b is read
// through b_reader, so the bytes it already holds reach a first. Blocks until
// both directions are done; one of them runs on a task of its own. When no
// task can be started, both connections are closed at once and a_to_b holds
// that failure.
JoinResult JoinConns(ConnPtr a, ConnPtr b, std::shared_ptr<BufferedReader> b_reader);

// Half-closes conn's sending side, or closes it fully where that fails.
void CloseWriteOrClose(Conn& conn);

}  // namespace platform
