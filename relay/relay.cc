// Starting, accepting agents, telling control from data, and shutting down.
#include "relay.h"

#include <thread>

#include "platform/sleep.h"
#include "tunnel.h"

namespace relay {

errors::Result<std::shared_ptr<Relay>> Relay::Start(Options options) {
  if (!options.log) options.log = logging::Default();
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Relay> r(new Relay(std::move(options)));
  auto listener = platform::TcpListener::Listen(r->opt_.listen);
  if (!listener) return errors::Fail(listener.error());
  r->listener_ = std::move(*listener);
  r->opt_.log->Log(logging::kInfo, "relay listening",
                   {{"addr", r->listener_->address()}, {"tls", std::string(r->opt_.tls ? "on" : "off")}});
  // The detached thread shares ownership, so the relay lives at least until acceptAgents returns,
  // which happens once the listener is closed.
  std::thread([r] { r->acceptAgents(); }).detach();
  return r;
}

void Relay::acceptAgents() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (errors::Is(conn.error(), errors::ErrClosed)) return;
      opt_.log->Log(logging::kWarn, "accept failed", {{"err", conn.error()}});
      platform::SleepFor(platform::Context::Background(), 100ms);  // out of descriptors: let some go
      continue;
    }
    std::thread([self = shared_from_this(), c = *conn] { self->serveAgent(c); }).detach();
  }
}

void Relay::serveAgent(platform::ConnPtr conn) {
  conn->SetDeadline(platform::After(kAttachWindow));  // for the handshake and the first line
  if (opt_.tls) {
    auto ctx = platform::Context::WithTimeout(platform::Context::Background(), kAttachWindow);
    auto tcp = std::dynamic_pointer_cast<platform::TcpConn>(conn);
    auto tls = ctx ? opt_.tls->Handshake(*ctx, tcp) : errors::Result<std::shared_ptr<platform::TlsConn>>(
                                                          errors::Fail(ctx.error()));
    if (!tls) {
      opt_.log->Log(logging::kWarn, "tls handshake failed", {{"err", tls.error()}});
      conn->Close();
      return;
    }
    conn = *tls;
  }
  // The reader may buffer bytes beyond the first line, so the same reader goes on to serveControl
  // or serveData; a new one would lose them.
  auto reader = std::make_shared<platform::BufferedReader>(conn);
  auto first = protocol::ReadMessage(*reader);
  if (!first) {
    conn->Close();
    return;
  }
  // A control session or a player's traffic may outlast the 10 s window, so the limit ends with
  // the first line.
  conn->SetDeadline(platform::kNoDeadline);
  if (first->Type == "hello") {
    serveControl(conn, reader, *first);
  } else if (first->Type == "attach") {
    serveData(conn, reader, *first);
  } else {
    protocol::Message err;
    err.Type = "error";
    err.Code = "bad_request";
    err.Message = "expected hello or attach";
    protocol::WriteMessage(*conn, err);
  }
  conn->Close();
}

void Relay::Shutdown(const platform::ContextPtr& force) {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    // The tunnels are copied so that mu_ is free during the closes and sends below; serveData
    // needs it meanwhile.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, t] : by_id_) tunnels.push_back(t);
  }
  listener_->Close();
  protocol::Message bye;
  bye.Type = "bye";
  for (auto& t : tunnels) {
    std::shared_ptr<ControlSession> control;
    std::map<std::string, platform::ConnPtr> waiting;
    {
      std::lock_guard lock(t->mu);
      if (t->listener) t->listener->Close();
      control = t->control;
      // Taking the waiting players out under the tunnel's lock leaves them to this thread alone: a
      // later attach or timer finds no entry, and the closes can run unlocked.
      waiting.swap(t->waiting);
    }
    for (auto& [id, player] : waiting) player->Close();
    if (control) {
      control->Send(bye, 1s);  // a stalled agent must not hold the others up
      control->conn->CloseWrite();  // the agent closes on bye; its read then ends our session
    }
  }
  // Players already joined may finish, within the drain time or until forced.
  auto done = platform::After(opt_.drain);
  std::unique_lock lock(mu_);
  opt_.log->Log(logging::kInfo, "relay stopping", {{"players", std::to_string(playing_.size())}});
  // The callback takes mu_ before it notifies, so the wake-up cannot fall between the wait's check
  // of its condition and its going to sleep.
  auto wake = force->OnDone([self = shared_from_this()] {
    std::lock_guard l(self->mu_);
    self->players_gone_.notify_all();
  });
  players_gone_.wait_until(lock, done, [&] { return playing_.empty() || force->Done(); });
  // serveData needs mu_ to erase a player, so the set cannot change during this loop.
  for (const auto& player : playing_) player->Close();
  // The callback locks mu_ too, so the lock is released before the callback is stopped.
  lock.unlock();
  wake.Stop();
}

}  // namespace relay
