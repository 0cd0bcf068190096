// Control connections: hello, welcome, pings, rejects, and what a tunnel keeps
// between its agent's connections.
#include "relay/ids.h"
#include "platform/net/address.h"
#include "platform/sys/random.h"
#include "platform/task/sleep.h"
#include "platform/task/tasks.h"
#include "platform/task/timer_queue.h"
#include "protocol/vocabulary.h"
#include "relay/refusal.h"
#include "relay/relay.h"
#include "relay/tunnel_state.h"

namespace relay {
namespace {

using protocol::Kind;
namespace code = protocol::code;

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Pings the agent every period until stopped; the agent's pongs need no reply.
class Pinger {
 public:
  Pinger(const std::shared_ptr<ControlSession>& session, platform::Duration every) {
    auto stop = platform::Context::WithCancel(platform::Context::Background());
    if (!stop) return;  // without pings the agent's read time limit ends the session
    stop_ = *stop;
    // Without a thread for them, no pings either.
    (void)task_.Go([session, ctx = stop_, every] {
      protocol::Message ping = protocol::NewMessage(Kind::kPing);
      while (!platform::SleepFor(ctx, every)) {
        ping.TS = unixMillis();
        if (!session->Send(ping)) return;
      }
    });
  }
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;
  ~Pinger() {
    if (stop_) stop_->Cancel();
    task_.Wait();
  }

 private:
  platform::ContextPtr stop_;
  platform::TaskGroup task_;
};

}  // namespace

void Relay::serveControl(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader,
                         const protocol::Message& hello) {
  auto admitted = admit(hello);
  if (!admitted) {
    (void)protocol::WriteMessage(*conn, ErrorLine(admitted.error()));  // closed next either way
    return;
  }
  std::shared_ptr<Tunnel> t = admitted->tunnel;
  auto session = std::make_shared<ControlSession>(conn);
  if (auto installed = install(t, session, welcomeFor(*admitted, hello)); !installed) {
    if (errors::As<protocol::ServerError>(installed.error())) {           // not installed: tell the agent why
      (void)protocol::WriteMessage(*conn, ErrorLine(installed.error()));  // closed next either way
      return;
    }
    conn->Close();  // installed, but the welcome did not go out
    endControl(t, session);
    return;
  }
  opt_.Logger->Log(logging::kInfo, "tunnel online",
                   {{"tunnel", t->id}, {"port", std::to_string(admitted->port)}, {"agent", hello.LocalName}});
  {
    Pinger pinger(session, opt_.Heartbeat);
    readControl(*t, *conn, *reader);
  }
  conn->Close();
  endControl(t, session);
}

// The tunnel for a hello, with its public port open.
errors::Result<Relay::Admitted> Relay::admit(const protocol::Message& hello) {
  if (hello.Version != protocol::kProtocolVersion) {
    return errors::Fail(Refuse(code::kUnsupportedVersion, "this relay speaks protocol version 1"));
  }
  auto found = tunnelFor(hello.Token);
  if (!found) return errors::Fail(found.error());
  int old_port = 0;
  {
    std::lock_guard lock(found->tunnel->mu);
    old_port = found->tunnel->port;
  }
  auto port = ensurePublicPort(found->tunnel);
  if (!port) return errors::Fail(port.error());
  if (found->created || *port != old_port) saveState();
  return Admitted{found->tunnel, found->token, *port};
}

errors::Result<Relay::Found> Relay::tunnelFor(const std::string& token) {
  std::lock_guard lock(mu_);
  if (stopping_) return errors::Fail(Refuse(code::kShuttingDown, "the relay is shutting down"));
  if (!token.empty()) {
    auto it = by_token_.find(HashToken(token));
    if (it == by_token_.end()) return errors::Fail(Refuse(code::kUnknownToken, "this relay does not know that token"));
    return Found{it->second, token, false};
  }
  auto t = std::make_shared<Tunnel>();
  t->id = RandomHex(8);
  std::string new_token = RandomHex(16);  // 128 bits
  t->token_hash = HashToken(new_token);
  by_token_[t->token_hash] = t;
  by_id_[t->id] = t;
  return Found{t, new_token, true};
}

// Opens the tunnel's public port unless it is open, and starts taking players
// on it. Returns the port.
errors::Result<int> Relay::ensurePublicPort(const std::shared_ptr<Tunnel>& t) {
  std::lock_guard lock(t->mu);
  if (t->listener) return t->port;
  if (auto opened = openPublicPort(*t); !opened) return errors::Fail(Refuse(code::kNoPorts, opened.error().Text()));
  // Detached: the task ends when the listener is closed (grace period over, or shutdown).
  auto started = platform::Go([self = shared_from_this(), t, l = t->listener] { self->acceptPlayers(t, l); });
  if (!started) {
    std::exchange(t->listener, nullptr)->Close();
    return errors::Fail(Refuse(code::kNoPorts, started.error().Text()));
  }
  return t->port;
}

errors::Status Relay::openPublicPort(Tunnel& t) {
  std::string host = platform::SplitHostPort(opt_.Listen).value_or(platform::HostPort{"127.0.0.1", ""}).host;
  auto listen = [&](int port) {
    return platform::TcpListener::Listen(platform::JoinHostPort(host, std::to_string(port)));
  };
  if (t.port != 0) {  // the port this token had, when it is free
    if (auto l = listen(t.port)) {
      t.listener = std::move(*l);
      return {};
    }
  }
  int span = opt_.LastPort - opt_.FirstPort + 1;
  int start = static_cast<int>(platform::RandomBelow(span));
  for (int i = 0; i < span; ++i) {
    int port = opt_.FirstPort + (start + i) % span;
    if (auto l = listen(port)) {
      t.listener = std::move(*l);
      t.port = port;
      return {};
    }
  }
  return errors::Fail(errors::Error::New("no free public port"));
}

protocol::Message Relay::welcomeFor(const Admitted& admitted, const protocol::Message& hello) const {
  protocol::Message welcome = protocol::NewMessage(Kind::kWelcome);
  welcome.TunnelID = admitted.tunnel->id;
  welcome.Token = admitted.token;
  welcome.PublicHost = opt_.PublicHost;
  welcome.PublicPort = admitted.port;
  welcome.MaxIPs = opt_.MaxPlayers;
  welcome.HeartbeatInterval = std::chrono::duration_cast<std::chrono::seconds>(opt_.Heartbeat).count();
  if (!hello.Name.empty()) welcome.NameStatus = protocol::name_status::kUnsupported;  // no hostname routing here
  return welcome;
}

// Makes session the tunnel's control connection and sends the welcome on it.
// The session is visible to the player and shutdown threads at once, but its
// send lock is held until the welcome is out: no open or bye can come before
// it. A refusal (a ServerError) means the session was not installed; any other error, that the
// welcome could not be written.
errors::Status Relay::install(const std::shared_ptr<Tunnel>& t, const std::shared_ptr<ControlSession>& session,
                              const protocol::Message& welcome) {
  auto welcome_first = session->Hold();
  std::shared_ptr<ControlSession> replaced;
  {
    std::lock_guard relay_lock(mu_);
    std::lock_guard lock(t->mu);
    if (stopping_) {  // Shutdown has passed this tunnel by: end it here
      if (t->listener) t->listener->Close();
      return errors::Fail(Refuse(code::kShuttingDown, "the relay is shutting down"));
    }
    replaced = std::exchange(t->control, session);
    ++t->generation;
  }
  auto welcomed = session->SendHeld(welcome_first, welcome);
  welcome_first.unlock();
  if (replaced) {
    (void)replaced->Send(ErrorLine(Refuse(code::kReplaced, "another agent connected with this tunnel's token")));
    replaced->conn()->Close();
  }
  return welcomed;
}

// Reads the agent's lines until the connection ends or falls silent for three
// heartbeats. Only rejects need an answer: the rejected player goes.
void Relay::readControl(Tunnel& t, platform::Conn& conn, platform::BufferedReader& reader) {
  for (;;) {
    conn.SetReadDeadline(platform::After(opt_.Heartbeat * 3));
    auto m = protocol::ReadMessage(reader);
    if (!m) {
      opt_.Logger->Log(logging::kInfo, "control closed", {{"tunnel", t.id}, {"err", m.error()}});
      return;
    }
    if (protocol::KindOf(m->Type) != Kind::kReject) continue;
    platform::ConnPtr player;
    {
      std::lock_guard lock(t.mu);
      if (auto it = t.waiting.find(m->ConnID); it != t.waiting.end()) {
        player = it->second.conn;
        t.waiting.erase(it);
      }
    }
    if (player) player->Close();
    opt_.Logger->Log(logging::kWarn, "player rejected", {{"conn", m->ConnID}, {"reason", m->Message}});
  }
}

void Relay::endControl(const std::shared_ptr<Tunnel>& t, const std::shared_ptr<ControlSession>& session) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(t->mu);
    if (t->control != session) return;  // replaced by a newer agent
    t->control = nullptr;
    generation = ++t->generation;
  }
  startGrace(t, generation, opt_.Grace);
}

void Relay::startGrace(const std::shared_ptr<Tunnel>& t, uint64_t generation, platform::Duration grace) {
  // The port stays with the token for the grace period; then the tunnel is
  // forgotten, so that tunnels nobody comes back for do not use up the ports.
  std::weak_ptr<Tunnel> weak = t;
  std::weak_ptr<Relay> relay = shared_from_this();
  platform::TimerQueue::Instance().Schedule(platform::After(grace), [relay, weak, generation] {
    auto self = relay.lock();
    auto tunnel = weak.lock();
    if (self && tunnel) self->forget(*tunnel, generation);
  });
}

void Relay::forget(Tunnel& t, uint64_t generation) {
  std::shared_ptr<platform::TcpListener> released;
  {
    std::lock_guard relay_lock(mu_);
    std::lock_guard lock(t.mu);
    if (t.generation != generation) return;  // an agent came back meanwhile
    released = std::move(t.listener);
    by_token_.erase(t.token_hash);
    by_id_.erase(t.id);
  }
  if (released) released->Close();
  saveState();
}

}  // namespace relay
