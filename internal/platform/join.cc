#include "platform/join.h"

#include "platform/copy.h"
#include "platform/tasks.h"

namespace platform {

void CloseWriteOrClose(Conn& conn) {
  if (conn.CloseWrite()) return;
  conn.Close();
}

void JoinConns(ConnPtr a, ConnPtr b, std::shared_ptr<BufferedReader> b_reader) {
  TaskGroup a_to_b;
  auto started = a_to_b.Go([a, b] {
    Copy(*b, *a);
    CloseWriteOrClose(*b);
  });
  if (started) {
    Copy(*a, *b_reader);
    CloseWriteOrClose(*a);
    a_to_b.Wait();
  }
  // Without the second task, give the stream up rather than half-serve it.
  a->Close();
  b->Close();
}

}  // namespace platform
