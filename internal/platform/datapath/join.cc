/*
 * Ends a connection's output, keeping its input open where possible.
 */
#include "platform/datapath/join.h"

namespace platform {

void CloseWriteOrClose(Conn& conn) {
  if (conn.CloseWrite()) return;
  // Reading ends here too.
  conn.Close();
}

}  // namespace platform
