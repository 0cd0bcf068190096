// The control session: hello and welcome, then pings, opens and the endings.
// Runs on the caller's thread; each open message is set up by the set-up
// workers, its local dial started in the order the opens arrived.
#include <climits>
#include <list>
#include <mutex>
#include <optional>

#include "client/client.h"
#include "logging/format.h"
#include "platform/datapath/join.h"
#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/task/wait_group.h"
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

errors::Error serverError(const protocol::Message& m) { return errors::Error::Make<ServerError>(m.Code, m.Message); }

// The welcome's acceptance test.
bool isWelcome(const protocol::Message& m) {
  return protocol::KindOf(m.Type) == Kind::kWelcome && !m.TunnelID.empty() && !m.Token.empty() && m.PublicPort != 0;
}

}  // namespace

// One open, from its arrival until a worker starts its set-up or the end of
// the session refuses it.
struct OpenTask {
  OpenTask(protocol::Message m) : open(std::move(m)) {}
  const protocol::Message open;
  const platform::Deadline opened = platform::Now();
  std::list<std::shared_ptr<OpenTask>>::iterator waiting;  // its place while not started
  bool started = false;                                    // a worker took it; guarded by SessionShared::waiting_mu
  std::optional<errors::Error> late;                       // why it was not dialled after all
  std::optional<platform::PendingDial> local;
};

// What the session's open tasks share with it. Held by shared_ptr so that
// nothing a task touches lives on the session's stack.
struct SessionShared {
  explicit SessionShared(platform::ConnPtr conn) : control(std::move(conn)), sender(control) {}

  // Takes task from the waiting opens for a worker; false when the end of
  // the session refused it already.
  bool take(OpenTask& task) {
    std::lock_guard lock(waiting_mu);
    if (ending) return false;
    waiting.erase(task.waiting);
    task.started = true;
    return true;
  }

  // The control loop has returned: the opens not yet started, refused now.
  std::list<std::shared_ptr<OpenTask>> end() {
    std::lock_guard lock(waiting_mu);
    ending = true;
    return std::move(waiting);
  }

  const platform::ConnPtr control;
  protocol::LineSender sender;  // pongs and rejects, after the handshake
  protocol::Message welcome;
  platform::WaitGroup open_tasks;                // opens posted and not yet set up or rejected
  std::mutex waiting_mu;                         // guards the two below
  std::list<std::shared_ptr<OpenTask>> waiting;  // posted, not yet taken by a worker
  bool ending = false;
};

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
    for (auto& task : shared->end()) {
      openDone(ctx, shared, task->open,
               errors::Fail(errors::Error::New("set-up not started: the control session ended")));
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
  if (protocol::KindOf(reply->Type) == Kind::kError) return errors::Fail(serverError(*reply));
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
      case Kind::kOpen: startOpenTask(ctx, shared, *m); break;
      case Kind::kBye: return ErrRelayShuttingDown;
      case Kind::kError: return serverError(*m);
      default: break;  // any other line is read and ignored
    }
  }
}

errors::Status Client::answerPing(SessionShared& shared, const protocol::Message& ping) {
  protocol::Message pong = protocol::NewMessage(Kind::kPong);
  pong.TS = ping.TS;
  return shared.sender.Send(pong);
}

void Client::startOpenTask(const platform::ContextPtr& ctx, const std::shared_ptr<SessionShared>& shared,
                           const protocol::Message& open) {
  // A player the process has no descriptors for would be dropped right after
  // its attach: refuse it up front instead.
  if (!roomForPlayer()) {
    rejectOpen(*shared, open,
               errors::Error::New("no descriptors left for another player (" + std::to_string(player_budget_) +
                                  " fit in the open-file limit)"));
    return;
  }
  opening_.fetch_add(1);
  shared->open_tasks.Add();
  // Players are set up on the data-path loops (Run starts them).
  if (!platform::StartJoinLoops()) {
    openDone(ctx, shared, open, errors::Fail(errors::Error::New("no data-path loop runs")));
    return;
  }
  // The local dials start in the order of the opens: a server that tells its
  // clients' connections apart by their order (a test tool's two streams)
  // sees them in the order the players came. The loops wait on the connects:
  // where an address needs no lookup and no open waits ahead, the dial
  // starts here, a connect sent, nothing waited for.
  if (!platform::NeedsLookup(cfg_.Local) && local_dials_.TryStartHere()) {
    return setUpFromLocalOnLoops(ctx, shared, open, platform::PendingDial::Start(ctx, cfg_.Local, limits_.local_dial));
  }
  auto task = std::make_shared<OpenTask>(open);
  {
    std::lock_guard lock(shared->waiting_mu);
    task->waiting = shared->waiting.insert(shared->waiting.end(), task);
  }
  local_dials_.Queue();
  auto posted = localDialWorkers().Post(
      [self = shared_from_this(), ctx, shared, task] {
        self->local_dials_.TakeForQueued();
        if (shared->take(*task)) {  // else refused already
          if (auto stopped = ctx->Err()) {
            task->late = stopped;
          } else if (platform::Now() - task->opened >= self->limits_.open_window) {
            task->late = errors::Error::New("set-up not started within " +
                                            std::to_string(self->limits_.open_window / 1s) + "s of the open");
          } else {
            task->local.emplace(platform::PendingDial::Start(ctx, self->cfg_.Local, self->limits_.local_dial));
          }
        }
        if (!task->local) self->local_dials_.Ended();
        self->local_dials_.Dequeued();
      },
      [self = shared_from_this(), ctx, shared, task] {
        if (!task->started) return;
        if (task->late) return self->openDone(ctx, shared, task->open, errors::Fail(*task->late));
        self->setUpFromLocalOnLoops(ctx, shared, task->open, std::move(*task->local));
      });
  if (!posted) {
    local_dials_.Dequeued();
    if (shared->take(*task)) openDone(ctx, shared, open, errors::Fail(errors::Wrap("start open task", posted.error())));
  }
}

void Client::setUpFromLocalOnLoops(const platform::ContextPtr& ctx, const std::shared_ptr<SessionShared>& shared,
                                   const protocol::Message& open, platform::PendingDial local) {
  platform::FinishOnLoop(std::move(local), [self = shared_from_this(), ctx, shared,
                                            open](errors::Result<std::shared_ptr<platform::TcpConn>> dialled) {
    self->local_dials_.Ended();
    auto conn = self->localDialResult(std::move(dialled));
    if (!conn) return self->openDone(ctx, shared, open, errors::Fail(conn.error()));
    self->setUpRelaySide(ctx, shared, open, *conn);
  });
}

void Client::setUpRelaySide(const platform::ContextPtr& ctx, const std::shared_ptr<SessionShared>& shared,
                            const protocol::Message& open, const platform::ConnPtr& local) {
  auto done = [self = shared_from_this(), ctx, shared, open](errors::Status set_up) {
    self->openDone(ctx, shared, open, set_up);
  };
  attachOnLoops(ctx, local, shared->welcome.TunnelID, open.ConnID, std::move(done));
}

void Client::openDone(const platform::ContextPtr& ctx, const std::shared_ptr<SessionShared>& shared,
                      const protocol::Message& open, const errors::Status& set_up) {
  auto finish = [self = shared_from_this(), shared] {
    self->opening_.fetch_add(-1);
    shared->open_tasks.Done();
  };
  // A set-up that the stop signal ended is the program stopping, not a
  // failure: no reject (the control connection is closing) and no WARN.
  if (set_up || ctx->Err()) return finish();
  // The reject is a line on the control connection, which may block: never
  // on the data path's thread (this may be a loop's), and never behind
  // set-ups. Without a thread to send it, the failure is only logged: the
  // relay lets the player go when its attach window ends.
  auto posted = rejectWorker().Post([] {},
                                    [self = shared_from_this(), shared, open, err = set_up.error(), finish] {
                                      self->rejectOpen(*shared, open, err);
                                      finish();
                                    });
  if (!posted) {
    logForwardFailed(open, errors::Wrap(set_up.error().Text() + "; reject not sent", posted.error()));
    finish();
  }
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
  shared.sender.Send(reject);  // a failed reject ends nothing
}

}  // namespace client
