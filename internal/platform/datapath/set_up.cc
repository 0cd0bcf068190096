// Set-up steps on the data-path loops: a connect, a TLS handshake and a reply
// line, each a wait that moves on as the socket reports, with no thread
// blocked for it.
#include <openssl/ssl.h>

#include "platform/datapath/data_path.h"
#include "platform/socket/poll.h"

namespace platform {

using namespace datapath;

namespace {

// A dial whose connects a loop waits on, one address after another.
struct DialOnLoop {
  PendingDial dial;
  std::function<void(errors::Result<std::shared_ptr<TcpConn>>)> done;
};

void advanceDial(const std::shared_ptr<DialOnLoop>& d, std::optional<errors::Error> wait_ended);

// Waits for the connect under way; the dial advances when it reports.
void awaitConnect(const std::shared_ptr<DialOnLoop>& d) {
  auto now = WaitSocket(d->dial.connecting(), Readiness::kWritable, {}, Now());
  if (now && *now == WaitResult::kReady) return advanceDial(d, std::nullopt);  // ended already
  auto wait = std::make_unique<SocketWait>();
  wait->fd = d->dial.connecting();
  wait->ctx = d->dial.context();
  wait->deadline = d->dial.connectDeadline();
  // A connect has ended once its socket is writable, or reports an error.
  wait->step = [](Watch& watch, uint32_t ready) -> std::optional<errors::Status> {
    if ((ready & (Ready::kWritable | Ready::kFailed | Ready::kHungUp)) == 0) {
      watch.BlockedOnWrite();
      watch.SetConnecting(true);
      return std::nullopt;
    }
    return errors::Status{};
  };
  wait->done = [d](errors::Status waited) {
    advanceDial(d, waited ? std::nullopt : std::optional<errors::Error>(waited.error()));
  };
  AddWait(std::move(wait));
}

void advanceDial(const std::shared_ptr<DialOnLoop>& d, std::optional<errors::Error> wait_ended) {
  auto result = d->dial.Advance(std::move(wait_ended));
  if (result) return d->done(std::move(*result));
  awaitConnect(d);
}

}  // namespace

void FinishOnLoop(PendingDial dial, std::function<void(errors::Result<std::shared_ptr<TcpConn>>)> done) {
  if (!SetUpOnLoops()) return done(dial.Finish());
  auto d = std::make_shared<DialOnLoop>(DialOnLoop{std::move(dial), std::move(done)});
  if (d->dial.connecting() == kNoSocket) return advanceDial(d, std::nullopt);
  awaitConnect(d);
}

void WhenReadable(std::shared_ptr<TcpConn> tcp, Deadline deadline, std::function<void(errors::Status)> done) {
  if (!SetUpOnLoops()) return done({});
  auto wait = std::make_unique<SocketWait>();
  wait->fd = tcp->native();
  wait->deadline = deadline;
  wait->step = [tcp](Watch& watch, uint32_t ready) -> std::optional<errors::Status> {
    if ((ready & (Ready::kReadable | Ready::kFailed | Ready::kHungUp)) == 0) {
      watch.BlockedOnRead();
      return std::nullopt;
    }
    return errors::Status{};
  };
  wait->done = std::move(done);
  AddWait(std::move(wait));
}

void HandshakeOnLoop(const ContextPtr& ctx, Deadline deadline, std::shared_ptr<TlsConn> conn,
                     std::function<void(errors::Status)> done) {
  if (!SetUpOnLoops()) return done(conn->RunHandshake(ctx, deadline));
  auto wait = std::make_unique<SocketWait>();
  wait->fd = conn->tcp()->native();
  wait->ctx = ctx;
  wait->deadline = deadline;
  // The library asks for the socket readable or writable: it is tried again
  // on any report (an edge-triggered poller may report the other readiness).
  wait->step = [conn](Watch& watch, uint32_t) {
    auto result = conn->HandshakeStep();
    if (result) return result;
    if (SSL_want_write(conn->ssl())) {
      watch.BlockedOnWrite();
    } else {
      watch.BlockedOnRead();
    }
    return result;
  };
  wait->done = std::move(done);
  AddWait(std::move(wait));
}

void WhenLineReady(ConnPtr conn, std::shared_ptr<BufferedReader> reader, Deadline deadline,
                   std::function<void(errors::Status)> ready) {
  auto ep = std::make_shared<Endpoint>();
  if (!SetUpOnLoops() || !ep->Adopt(conn) || &reader->source() != conn.get()) return ready({});
  auto wait = std::make_unique<SocketWait>();
  wait->fd = ep->fd();
  wait->deadline = deadline;
  // Reads what the socket holds into the reader until a line is there.
  wait->step = [ep, reader](Watch& watch, uint32_t) -> std::optional<errors::Status> {
    while (!reader->LineReady()) {
      std::span<std::byte> room = reader->Room();
      std::optional<errors::Error> err;
      size_t got = 0;
      Step s = ep->Read(reinterpret_cast<char*>(room.data()), room.size(), got, err);
      if (s == Step::kBlocked) {
        watch.BlockedOnRead();
        return std::nullopt;
      }
      if (s == Step::kMoved) reader->Commit(got);
      if (s == Step::kEnded) reader->CommitError(errors::ErrEOF);
      if (s == Step::kFailed) reader->CommitError(*err);
    }
    return errors::Status{};
  };
  wait->done = [ep, ready = std::move(ready)](errors::Status status) {
    if (!status && errors::IsTimeout(status.error())) status = errors::Fail(ep->OpError("read", errors::ErrTimeout));
    ep->Leave();  // the caller keeps its own connection: ours goes before it hears
    ready(std::move(status));
  };
  AddWait(std::move(wait));
}

}  // namespace platform
