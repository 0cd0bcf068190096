// The control session: hello and welcome, then pings, opens and the endings.
// Runs on the caller's thread; each open starts a player's set-up
// (player_set_up.cc).
#include <climits>

#include "client/client.h"
#include "client/player_set_up.h"
#include "logging/format.h"
#include "platform/task/workers.h"
#include "protocol/send.h"
#include "protocol/vocabulary.h"

namespace client {

const errors::Error& ErrRelayShuttingDown = errors::Error::Sentinel("relay is shutting down");

namespace {

using protocol::Kind;

constexpr platform::Duration kHandshakeTimeout = 15s;
constexpr platform::Duration kDefaultHeartbeat = 15s;
constexpr int kMissedHeartbeats = 3;

// Runs fn when the scope ends: the session's clean-ups.
template <class Fn>
class AtExit {
 public:
  explicit AtExit(Fn fn) : fn_(std::move(fn)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  // A clean-up that throws ends the program, as any destructor's would.
  ~AtExit() { fn_(); }  // NOLINT(bugprone-exception-escape)

 private:
  Fn fn_;
};

// The read deadline for the next control line: three heartbeat periods.
platform::Deadline readDeadline(int64_t heartbeat_seconds) {
  platform::Duration period = kDefaultHeartbeat;
  if (heartbeat_seconds > 0) {
    if (heartbeat_seconds > INT64_MAX / 1'000'000'000 / kMissedHeartbeats) return platform::kNoDeadline;
    period = std::chrono::seconds(heartbeat_seconds);
  }
  platform::Duration wait = period * kMissedHeartbeats;
  platform::Deadline now = platform::Now();
  if (wait > platform::kNoDeadline - now) return platform::kNoDeadline;
  return now + wait;
}

// The welcome's acceptance test.
bool isWelcome(const protocol::Message& m) {
  return protocol::KindOf(m.Type) == Kind::kWelcome && !m.TunnelID.empty() && !m.Token.empty() && m.PublicPort != 0;
}

}  // namespace

SessionResult Client::Session(const platform::ContextPtr& ctx) {
  auto dialled = dialRelay(ctx);
  if (!dialled) return {false, dialled.error()};
  auto shared = std::make_shared<SessionShared>(*dialled);
  platform::ConnPtr control = shared->control;

  AtExit close_control{[&] { control->Close(); }};  // clean-up A
  platform::Registration hook = ctx->OnDone([control] { control->Close(); });
  AtExit unregister_hook{[&] { hook.Stop(); }};  // clean-up B

  platform::BufferedReader reader(control);
  auto reply = handshake(*control, reader);
  if (!reply) return {false, reply.error()};
  if (auto accepted = acceptWelcome(*shared, *reply); !accepted) return {true, accepted.error()};

  AtExit wait_open_tasks{[&] {  // clean-up C
    for (auto& set_up : shared->End()) {
      set_up->Refuse(errors::Error::New("set-up not started: the control session ended"));
    }
    shared->open_tasks.Wait();
  }};
  return {true, serveControl(ctx, shared, reader)};
}

// Sends hello and reads the reply, within kHandshakeTimeout. Only a reply that
// passes the welcome's acceptance test comes back.
errors::Result<protocol::Message> Client::handshake(platform::Conn& control, platform::BufferedReader& reader) {
  control.SetDeadline(platform::After(kHandshakeTimeout));
  protocol::Message hello = protocol::NewMessage(Kind::kHello);
  hello.Version = protocol::kProtocolVersion;
  hello.Token = Token();
  hello.LocalName = cfg_.Name;
  hello.Name = cfg_.Subdomain;
  if (auto sent = protocol::WriteMessage(control, hello); !sent) return errors::Fail(sent.error());

  auto reply = protocol::ReadMessage(reader);
  if (!reply) return errors::Fail(errors::Wrap("read welcome", reply.error()));
  if (protocol::KindOf(reply->Type) == Kind::kError) return errors::Fail(protocol::ServerErrorOf(*reply));
  if (!isWelcome(*reply)) {
    return errors::Fail(errors::Error::New("unexpected reply " + logging::Quote(reply->Type) + " to hello"));
  }
  control.SetDeadline(platform::kNoDeadline);
  return reply;
}

// Keeps the welcome, saves a changed token and tells OnWelcome. A token an
// earlier save failed to store is saved again; when that fails too, the
// tunnel stays up (the relay and the agent agree on the token already), the
// next welcome tries again, and nothing is logged: the log holds the
// program's four records only, and that failure was told once already, as
// the session's end ("save token: ...").
errors::Status Client::acceptWelcome(SessionShared& shared, const protocol::Message& reply) {
  shared.welcome = reply;
  if (reply.Token != Token()) {
    if (auto saved = saveToken(reply.Token); !saved) return errors::Fail(errors::Wrap("save token", saved.error()));
  } else if (tokenFileStale()) {
    (void)saveToken(reply.Token);
  }
  if (cfg_.OnWelcome) cfg_.OnWelcome(shared.welcome);
  return {};
}

// The control loop after the welcome; returns why it ended.
errors::Error Client::serveControl(const platform::ContextPtr& ctx, const std::shared_ptr<SessionShared>& shared,
                                   platform::BufferedReader& reader) {
  for (;;) {
    shared->control->SetReadDeadline(readDeadline(shared->welcome.HeartbeatInterval));
    auto m = protocol::ReadMessage(reader);
    if (!m) {
      if (auto ended = ctx->Err()) return *ended;
      return errors::Wrap("control", m.error());
    }
    switch (protocol::KindOf(m->Type)) {
      case Kind::kPing:
        if (auto sent = answerPing(*shared, *m); !sent) return sent.error();
        break;
      case Kind::kOpen: PlayerSetUp::Open(shared_from_this(), ctx, shared, *m); break;
      case Kind::kBye: return ErrRelayShuttingDown;
      case Kind::kError: return protocol::ServerErrorOf(*m);
      default: break;  // any other line is read and ignored
    }
  }
}

errors::Status Client::answerPing(SessionShared& shared, const protocol::Message& ping) {
  protocol::Message pong = protocol::NewMessage(Kind::kPong);
  pong.TS = ping.TS;
  return shared.sender.Send(pong);
}

platform::Workers& Client::localDialWorkers() {
  static auto* workers = new platform::Workers(kLocalDialWorkers);
  return *workers;
}

platform::Workers& Client::setupWorkers() {
  static auto* workers = new platform::Workers(kSetupWorkers);
  return *workers;
}

platform::Workers& Client::rejectWorker() {
  static auto* workers = new platform::Workers(1);
  return *workers;
}

void Client::logForwardFailed(const protocol::Message& open, const errors::Error& err) {
  log_->Log(logging::kWarn, "forward failed", {{"conn", open.ConnID}, {"remote", open.RemoteAddr}, {"err", err}});
}

void Client::rejectOpen(SessionShared& shared, const protocol::Message& open, const errors::Error& err) {
  logForwardFailed(open, err);
  protocol::Message reject = protocol::NewMessage(Kind::kReject);
  reject.ConnID = open.ConnID;
  reject.Message = err.Text();
  (void)shared.sender.Send(reject);  // a failed reject ends nothing
}

}  // namespace client
