#include "platform/datapath/join.h"

#include "platform/datapath/copy.h"
#include "platform/datapath/linger.h"
#include "platform/task/tasks.h"
#include "platform/tls/tls_library.h"

namespace platform {

void CloseWriteOrClose(Conn& conn) {
  if (conn.CloseWrite()) return;
  conn.Close();
}

namespace {

// One direction failed, so one side may be gone: the other direction may
// deliver what it has towards conn for as long as a lingering close waits,
// not for ever (a peer that stopped reading will not take the rest).
void boundTheRest(Conn& conn) { conn.SetWriteDeadline(After(kLingerLimit)); }

}  // namespace

JoinResult JoinConns(ConnPtr a, ConnPtr b, std::shared_ptr<BufferedReader> b_reader) {
  JoinResult result;
  TaskGroup a_to_b;
  // The task writes result.a_to_b; Wait orders that before our read.
  auto started = a_to_b.Go([a, b, &result] {
    result.a_to_b = Copy(*b, *a);
    if (!result.a_to_b) boundTheRest(*a);
    CloseWriteOrClose(*b);
    ReleaseTlsThreadState();  // before Wait lets the join end
  });
  if (started) {
    result.b_to_a = Copy(*a, *b_reader);
    if (!result.b_to_a) boundTheRest(*b);
    CloseWriteOrClose(*a);
    a_to_b.Wait();
  } else {
    result.a_to_b = started;  // give the stream up rather than half-serve it
  }
  AwaitAcks(*a, b.get());
  a->Close();
  b->Close();
  return result;
}

errors::Status StartJoinThread(ConnPtr a, ConnPtr b, std::shared_ptr<BufferedReader> b_reader, JoinEnd on_end) {
  return Go([a = std::move(a), b = std::move(b), b_reader = std::move(b_reader), on_end = std::move(on_end)]() mutable {
    // The connections (freed in here) and the thread's TLS state go before
    // the join says it has ended: a program may end right after that, and
    // the TLS library's clean-up at exit must not meet this thread still
    // freeing a connection.
    JoinResult result = JoinConns(std::move(a), std::move(b), std::move(b_reader));
    ReleaseTlsThreadState();
    on_end(std::move(result));
  });
}

}  // namespace platform
