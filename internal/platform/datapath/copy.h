// Copy: moves a byte stream from a reader to a connection as bytes arrive.
#pragma once

#include "platform/net/buffered_reader.h"
#include "platform/net/conn.h"

namespace platform {

// Copies from src to dst until src ends (success) or a read or write fails
// (that error). When src is a BufferedReader, the bytes it holds go first and
// the copy then reads its source directly. Nothing waits to fill a buffer: each
// chunk is written as soon as it has been read. Between two plain TCP
// connections the bytes move inside the kernel (splice through a pipe).
errors::Status Copy(Conn& dst, Reader& src);

}  // namespace platform
