// The two ways Copy moves bytes, for its system-specific half.
#pragma once

#include "platform/net/conn.h"
#include "platform/net/tcp_conn.h"

namespace platform {

inline constexpr size_t kCopyChunkBytes = size_t{64} * 1024;

// Reads a chunk, writes it, until the source ends.
errors::Status CopyReadWrite(Conn& dst, Reader& src);

// Between two TCP connections: inside the kernel where the system can
// (splice through a pipe on Linux), else as CopyReadWrite.
errors::Status CopySockets(TcpConn& dst, TcpConn& src);

}  // namespace platform
