#include "platform/datapath/copy_sockets.h"

namespace platform {

// Winsock has no splice: the bytes pass through user space.
errors::Status CopySockets(TcpConn& dst, TcpConn& src) { return CopyReadWrite(dst, src); }

}  // namespace platform
