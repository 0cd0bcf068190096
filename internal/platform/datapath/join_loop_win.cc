// Windows keeps a thread per join: its loop would need I/O completion ports,
// and an agent at home serves a handful of players.
#include "platform/datapath/join.h"

namespace platform {

void StartJoinLoops() {}

size_t DataPathMemoryBudget() { return 0; }
void SetDataPathMemoryBudget(size_t) {}

void WhenLineReady(ConnPtr, std::shared_ptr<BufferedReader>, Deadline, std::function<void(errors::Status)> ready) {
  ready({});
}

bool SetUpOnLoops() { return false; }

void FinishOnLoop(PendingDial dial, std::function<void(errors::Result<std::shared_ptr<TcpConn>>)> done) {
  done(dial.Finish());
}

void WhenReadable(std::shared_ptr<TcpConn>, Deadline, std::function<void(errors::Status)> done) { done({}); }

void HandshakeOnLoop(const ContextPtr& ctx, Deadline deadline, std::shared_ptr<TlsConn> conn,
                     std::function<void(errors::Status)> done) {
  done(conn->RunHandshake(ctx, deadline));
}

errors::Status StartJoin(ConnPtr a, ConnPtr b, std::shared_ptr<BufferedReader> b_reader, JoinEnd on_end) {
  return StartJoinThread(std::move(a), std::move(b), std::move(b_reader), std::move(on_end));
}

}  // namespace platform
