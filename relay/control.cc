// Control connections: hello, welcome, pings, rejects, and what a tunnel keeps
// between its agent's connections.
#include <thread>

#include "ids.h"
#include "platform/address.h"
#include "platform/sleep.h"
#include "platform/timer_queue.h"
#include "relay.h"
#include "tunnel.h"

namespace relay {
namespace {

protocol::Message errorMessage(std::string code, std::string message) {
  protocol::Message m;
  m.Type = "error";
  m.Code = std::move(code);
  m.Message = std::move(message);
  return m;
}

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Gives t a listener, on its old port if that still opens, else on the first port of the range
// that does. The caller holds t.mu, since listener and port change here.
errors::Status Relay::openPublicPort(Tunnel& t) {
  auto listen = [&](int port) {
    return platform::TcpListener::Listen(platform::JoinHostPort(
        platform::SplitHostPort(opt_.listen).value_or(platform::HostPort{"127.0.0.1", ""}).host, std::to_string(port)));
  };
  if (t.port != 0) {  // the port this token had, when it is free
    if (auto l = listen(t.port)) {
      t.listener = std::move(*l);
      return {};
    }
  }
  int span = opt_.last_port - opt_.first_port + 1;
  int start = static_cast<int>(platform::RandomBelow(span));
  for (int i = 0; i < span; ++i) {
    // Wraps around so that each port is tried once: with ports 7000 to 7009 and start 7, i = 5
    // gives 7000 + 12 % 10 = 7002.
    int port = opt_.first_port + (start + i) % span;
    if (auto l = listen(port)) {
      t.listener = std::move(*l);
      t.port = port;
      return {};
    }
  }
  return errors::Fail(errors::Error::New("no free public port"));
}

// An empty token makes a new tunnel, but an unknown one is an error. The error texts are the codes
// serveControl sends to the agent, so changing them changes what agents see.
errors::Result<std::shared_ptr<Tunnel>> Relay::tunnelFor(const std::string& token) {
  std::lock_guard lock(mu_);
  if (stopping_) return errors::Fail(errors::Error::New("shutting_down"));
  if (!token.empty()) {
    auto it = by_token_.find(token);
    if (it == by_token_.end()) return errors::Fail(errors::Error::New("unknown_token"));
    return it->second;
  }
  auto t = std::make_shared<Tunnel>();
  t->id = RandomHex(8);
  t->token = RandomHex(16);  // 128 bits
  by_token_[t->token] = t;
  by_id_[t->id] = t;
  return t;
}

// Runs one agent's control connection until it closes, blocking the calling thread. The order is:
// find the tunnel, open its port, install the session, send the welcome, ping and read, then
// endControl.
void Relay::serveControl(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader,
                         const protocol::Message& hello) {
  if (hello.Version != protocol::kProtocolVersion) {
    protocol::WriteMessage(*conn, errorMessage("unsupported_version", "this relay speaks protocol version 1"));
    return;
  }
  auto tunnel = tunnelFor(hello.Token);
  if (!tunnel) {
    std::string code = tunnel.error().Text();
    protocol::WriteMessage(*conn, errorMessage(code, code == "unknown_token" ? "this relay does not know that token"
                                                                             : "the relay is shutting down"));
    return;
  }
  std::shared_ptr<Tunnel> t = *tunnel;
  auto session = std::make_shared<ControlSession>();
  session->conn = conn;
  int port;
  {
    std::lock_guard lock(t->mu);
    // An agent that returns within the grace period finds the listener still there, so no second
    // acceptor thread is started for it.
    if (!t->listener) {
      if (auto opened = openPublicPort(*t); !opened) {
        protocol::WriteMessage(*conn, errorMessage("no_ports", opened.error().Text()));
        return;
      }
      std::thread([self = shared_from_this(), t, l = t->listener] { self->acceptPlayers(t, l); }).detach();
    }
    port = t->port;
  }

  protocol::Message welcome;
  welcome.Type = "welcome";
  welcome.TunnelID = t->id;
  welcome.Token = t->token;
  welcome.PublicHost = opt_.public_host;
  welcome.PublicPort = port;
  welcome.MaxIPs = opt_.max_players;
  welcome.HeartbeatInterval = std::chrono::duration_cast<std::chrono::seconds>(opt_.heartbeat).count();
  if (!hello.Name.empty()) welcome.NameStatus = "unsupported";  // no hostname routing here
  // The session is visible to the player and shutdown threads at once, but
  // its send lock is held until the welcome is out: no open or bye can come
  // before it.
  std::unique_lock welcome_first(session->send_mu);
  std::shared_ptr<ControlSession> replaced;
  {
    // Take mu_ before a tunnel's mu, as the other methods that need both do; the reverse order
    // could deadlock.
    std::lock_guard relay_lock(mu_);
    std::lock_guard lock(t->mu);
    if (stopping_) {  // Shutdown has passed this tunnel by: end it here
      if (t->listener) t->listener->Close();
      protocol::WriteMessage(*conn, errorMessage("shutting_down", "the relay is shutting down"));
      return;
    }
    replaced = std::exchange(t->control, session);
    // A grace timer left by an earlier disconnect sees the changed number and leaves the listener
    // open.
    ++t->generation;
  }
  // Other senders wait on send_mu until this write ends, so the deadline also bounds how long an
  // agent that does not read can hold them up.
  conn->SetWriteDeadline(platform::After(10s));
  bool welcomed = protocol::WriteMessage(*conn, welcome).has_value();
  welcome_first.unlock();
  if (replaced) {
    // The new session is already in place, so when the old connection's thread reaches endControl
    // it finds itself replaced and starts no grace timer.
    replaced->Send(errorMessage("replaced", "another agent connected with this tunnel's token"));
    replaced->conn->Close();
  }
  if (!welcomed) {
    conn->Close();
    endControl(t, session);
    return;
  }

  opt_.log->Log(logging::kInfo, "tunnel online",
                {{"tunnel", t->id}, {"port", std::to_string(port)}, {"agent", hello.LocalName}});
  auto stop = platform::Context::WithCancel(platform::Context::Background());
  std::thread pinger;
  if (stop) {
    pinger = std::thread([session, ctx = *stop, every = opt_.heartbeat] {
      protocol::Message ping;
      ping.Type = "ping";
      // A true result from SleepFor ends the loop, which is how the Cancel below stops this
      // thread.
      while (!platform::SleepFor(ctx, every)) {
        ping.TS = unixMillis();
        if (!session->Send(ping)) return;
      }
    });
  }
  for (;;) {
    // Set again before each read, so a message of any type keeps the connection alive, not only an
    // answer to a ping.
    conn->SetReadDeadline(platform::After(opt_.heartbeat * 3));  // three missed heartbeats
    auto m = protocol::ReadMessage(*reader);
    if (!m) {
      opt_.log->Log(logging::kInfo, "control closed", {{"tunnel", t->id}, {"err", m.error()}});
      break;
    }
    if (m->Type == "reject") {
      platform::ConnPtr player;
      {
        std::lock_guard lock(t->mu);
        // The player is taken out under the lock and closed after it. An unknown ConnID closes
        // nobody but is still logged.
        if (auto it = t->waiting.find(m->ConnID); it != t->waiting.end()) {
          player = it->second;
          t->waiting.erase(it);
        }
      }
      if (player) player->Close();
      opt_.log->Log(logging::kWarn, "player rejected", {{"conn", m->ConnID}, {"reason", m->Message}});
    }
  }
  // Cancel comes before join, or the join would wait until a ping fails to send.
  if (stop) (*stop)->Cancel();
  if (pinger.joinable()) pinger.join();
  conn->Close();
  endControl(t, session);
}

void Relay::endControl(const std::shared_ptr<Tunnel>& t, const std::shared_ptr<ControlSession>& session) {
  uint64_t generation;
  {
    std::lock_guard lock(t->mu);
    if (t->control != session) return;  // replaced by a newer agent
    t->control = nullptr;
    generation = ++t->generation;
  }
  // The port stays with the token for the grace period, then goes.
  std::weak_ptr<Tunnel> weak = t;
  platform::TimerQueue::Instance().Schedule(platform::After(opt_.grace), [weak, generation] {
    auto tunnel = weak.lock();
    if (!tunnel) return;
    std::shared_ptr<platform::TcpListener> released;
    {
      std::lock_guard lock(tunnel->mu);
      // For a new tunnel, connect, drop and reconnect take generation to 1, 2 and 3; the timer
      // from the drop holds 2, finds 3 and keeps the port open. When the numbers match only the
      // listener goes: port stays set, so a later hello tries the old number first.
      if (tunnel->generation != generation) return;
      released = std::move(tunnel->listener);
    }
    if (released) released->Close();
  });
}

}  // namespace relay
