// The control session: hello and welcome, then pings, opens and the endings.
// Runs on the caller's thread; each open message gets a thread of its own.
#include <climits>
#include <system_error>
#include <thread>

#include "client/client.h"
#include "logging/format.h"
#include "platform/wait_group.h"

namespace client {

const errors::Error& ErrRelayShuttingDown = errors::Error::Sentinel("relay is shutting down");

namespace {

constexpr platform::Duration kHandshakeTimeout = 15s;
constexpr platform::Duration kDefaultHeartbeat = 15s;
constexpr int kMissedHeartbeats = 3;
constexpr platform::Duration kSendTimeout = 10s;

}  // namespace

// What the session's open tasks share with it. Held by shared_ptr so that
// nothing a task touches lives on the session's stack.
struct SessionShared {
  platform::ConnPtr control;
  protocol::Message welcome;
  std::mutex send_mu;  // one whole line per write on the control connection
  platform::WaitGroup open_tasks;

  errors::Status send(const protocol::Message& m) {
    std::lock_guard lock(send_mu);
    control->SetWriteDeadline(platform::After(kSendTimeout));
    return protocol::WriteMessage(*control, m);
  }
};

namespace {

// Runs fn when the scope ends: the session's clean-ups.
template <class Fn>
struct AtExit {
  Fn fn;
  ~AtExit() { fn(); }
};
template <class Fn>
AtExit(Fn) -> AtExit<Fn>;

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

}  // namespace

void Client::openTask(const platform::ContextPtr& ctx, SessionShared& shared, const protocol::Message& open) {
  auto fwd = forward(ctx, shared.welcome.TunnelID, open.ConnID);
  if (!fwd) rejectOpen(shared, open, fwd.error());
}

void Client::rejectOpen(SessionShared& shared, const protocol::Message& open, const errors::Error& err) {
  log_->Log(logging::kWarn, "forward failed", {{"conn", open.ConnID}, {"remote", open.RemoteAddr}, {"err", err}});
  protocol::Message reject;
  reject.Type = "reject";
  reject.ConnID = open.ConnID;
  reject.Message = err.Text();
  shared.send(reject);  // a failed reject ends nothing
}

SessionResult Client::Session(const platform::ContextPtr& ctx) {
  auto dialled = dialRelay(ctx);
  if (!dialled) return {false, dialled.error()};
  auto shared = std::make_shared<SessionShared>();
  shared->control = *dialled;
  platform::ConnPtr control = shared->control;

  AtExit close_control{[&] { control->Close(); }};                            // clean-up A
  platform::Registration hook = ctx->OnDone([control] { control->Close(); });
  AtExit unregister_hook{[&] { hook.Stop(); }};                               // clean-up B

  control->SetDeadline(platform::After(kHandshakeTimeout));
  protocol::Message hello;
  hello.Type = "hello";
  hello.Version = protocol::kProtocolVersion;
  hello.Token = Token();
  hello.LocalName = cfg_.Name;
  hello.Name = cfg_.Subdomain;
  if (auto sent = protocol::WriteMessage(*control, hello); !sent) return {false, sent.error()};

  platform::BufferedReader reader(control);
  auto reply = protocol::ReadMessage(reader);
  if (!reply) return {false, errors::Wrap("read welcome", reply.error())};
  if (reply->Type == "error") return {false, errors::Error::Make<ServerError>(reply->Code, reply->Message)};
  if (reply->Type != "welcome" || reply->TunnelID.empty() || reply->Token.empty() || reply->PublicPort == 0) {
    return {false, errors::Error::New("unexpected reply " + logging::Quote(reply->Type) + " to hello")};
  }
  shared->welcome = *reply;
  if (reply->Token != Token()) {
    if (auto saved = saveToken(reply->Token); !saved) return {true, errors::Wrap("save token", saved.error())};
  }
  control->SetDeadline(platform::kNoDeadline);
  if (cfg_.OnWelcome) cfg_.OnWelcome(shared->welcome);

  AtExit wait_open_tasks{[&] { shared->open_tasks.Wait(); }};  // clean-up C
  for (;;) {
    control->SetReadDeadline(readDeadline(shared->welcome.HeartbeatInterval));
    auto m = protocol::ReadMessage(reader);
    if (!m) {
      if (auto ended = ctx->Err()) return {true, *ended};
      return {true, errors::Wrap("control", m.error())};
    }
    if (m->Type == "ping") {
      protocol::Message pong;
      pong.Type = "pong";
      pong.TS = m->TS;
      if (auto sent = shared->send(pong); !sent) return {true, sent.error()};
    } else if (m->Type == "open") {
      shared->open_tasks.Add();
      try {
        std::thread([self = shared_from_this(), ctx, shared, open = *m] {
          self->openTask(ctx, *shared, open);
          shared->open_tasks.Done();
        }).detach();
      } catch (const std::system_error& e) {
        shared->open_tasks.Done();
        rejectOpen(*shared, *m, errors::FromErrno("start open task", e.code().value()));
      }
    } else if (m->Type == "bye") {
      return {true, ErrRelayShuttingDown};
    } else if (m->Type == "error") {
      return {true, errors::Error::Make<ServerError>(m->Code, m->Message)};
    }
  }
}

}  // namespace client
