// A player's set-up as one machine. The local dials start in the order of
// the opens (a server that tells its clients' connections apart by their
// order sees them in the order the players came); the loops wait on the
// connects, the relay's TLS handshake and the attach reply, so a burst of
// players waits for no thread. Only what blocks runs on a worker: a queued
// open's turn, a name's lookup, a Config.Dial, and the reject.
#include "client/player_set_up.h"

#include "client/client.h"
#include "errors/check.h"
#include "platform/datapath/join.h"
#include "platform/net/address.h"
#include "platform/task/workers.h"
#include "protocol/vocabulary.h"

namespace client {

std::string_view StageName(SetUpStage stage) {
  switch (stage) {
    case SetUpStage::kWaitingLocalSlot: return "waiting for a local dial";
    case SetUpStage::kDialingLocal: return "dialling the local server";
    case SetUpStage::kWaitingRelaySlot: return "waiting for a relay dial";
    case SetUpStage::kDialingRelay: return "dialling the relay";
    case SetUpStage::kTls: return "tls handshake with the relay";
    case SetUpStage::kAwaitingAttached: return "awaiting attached";
    case SetUpStage::kJoined: return "joined";
    case SetUpStage::kRefused: return "refused";
  }
  return "?";
}

bool MayAdvance(SetUpStage from, SetUpStage to) {
  using S = SetUpStage;
  switch (to) {
    case S::kWaitingLocalSlot: return false;
    case S::kDialingLocal: return from == S::kWaitingLocalSlot;
    case S::kWaitingRelaySlot: return from == S::kDialingLocal;
    case S::kDialingRelay: return from == S::kWaitingRelaySlot;
    case S::kTls: return from == S::kDialingRelay;
    case S::kAwaitingAttached: return from == S::kDialingRelay || from == S::kTls;
    case S::kJoined: return from == S::kAwaitingAttached;
    case S::kRefused: return from != S::kJoined && from != S::kRefused;
  }
  return false;
}

bool SessionShared::Take(PlayerSetUp& set_up) {
  std::lock_guard lock(queued_mu);
  if (ending) return false;
  queued.erase(set_up.queued_at_);
  set_up.taken_ = true;
  return true;
}

std::list<std::shared_ptr<PlayerSetUp>> SessionShared::End() {
  std::lock_guard lock(queued_mu);
  ending = true;
  return std::move(queued);
}

class PlayerSetUp::Opening {
 public:
  Opening(std::shared_ptr<Client> client, std::shared_ptr<SessionShared> shared)
      : client_(std::move(client)), shared_(std::move(shared)) {
    client_->opening_.fetch_add(1);
    shared_->open_tasks.Add();
  }
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;
  ~Opening() {
    client_->opening_.fetch_add(-1);
    shared_->open_tasks.Done();  // last: the session may return at once
  }

 private:
  const std::shared_ptr<Client> client_;
  const std::shared_ptr<SessionShared> shared_;
};

PlayerSetUp::PlayerSetUp(std::shared_ptr<Client> client, platform::ContextPtr ctx, Stage first)
    : client_(std::move(client)), ctx_(std::move(ctx)), stage_(first) {}

PlayerSetUp::~PlayerSetUp() = default;

void PlayerSetUp::Open(const std::shared_ptr<Client>& client, const platform::ContextPtr& ctx,
                       const std::shared_ptr<SessionShared>& shared, const protocol::Message& open) {
  // A player the process has no descriptors for would be dropped right after
  // its attach: refused up front instead.
  if (!client->roomForPlayer()) {
    client->rejectOpen(*shared, open,
                       errors::Error::New("no descriptors left for another player (" +
                                          std::to_string(client->player_budget_) + " fit in the open-file limit)"));
    return;
  }
  std::shared_ptr<PlayerSetUp> set_up(new PlayerSetUp(client, ctx, Stage::kWaitingLocalSlot));
  set_up->open_ = open;
  set_up->tunnel_id_ = shared->welcome.TunnelID;
  set_up->conn_id_ = open.ConnID;
  set_up->shared_ = shared;
  set_up->opening_ = std::make_shared<Opening>(client, shared);
  if (!platform::StartJoinLoops()) return set_up->advance(errors::Fail(errors::Error::New("no data-path loop runs")));
  // Where the address needs no lookup and no open waits ahead, the dial
  // starts here: a connect sent, nothing waited for.
  if (!platform::NeedsLookup(client->cfg_.Local)) {
    if (auto slot = client->local_dials_.TryStartHere()) {
      set_up->local_slot_.emplace(std::move(*slot));
      return set_up->advance({});
    }
  }
  set_up->queueForLocalDial();
}

void PlayerSetUp::FromLocal(const std::shared_ptr<Client>& client, const platform::ContextPtr& ctx,
                            platform::ConnPtr local, const std::string& tunnel_id, const std::string& conn_id,
                            End done) {
  std::shared_ptr<PlayerSetUp> set_up(new PlayerSetUp(client, ctx, Stage::kWaitingRelaySlot));
  set_up->local_ = std::move(local);
  set_up->tunnel_id_ = tunnel_id;
  set_up->conn_id_ = conn_id;
  set_up->done_ = std::move(done);
  set_up->waitForRelaySlot();
}

void PlayerSetUp::Refuse(errors::Error err) { advance(errors::Fail(std::move(err))); }

void PlayerSetUp::advance(errors::Status step) {
  if (!step) return refuse(step.error());
  switch (stage_) {
    case Stage::kWaitingLocalSlot: moveTo(Stage::kDialingLocal); return dialLocal();
    case Stage::kDialingLocal: moveTo(Stage::kWaitingRelaySlot); return waitForRelaySlot();
    case Stage::kWaitingRelaySlot: moveTo(Stage::kDialingRelay); return dialRelay();
    case Stage::kDialingRelay:
      if (!relay_) return moveTo(Stage::kTls);  // connected; the handshake goes on
      [[fallthrough]];
    case Stage::kTls: moveTo(Stage::kAwaitingAttached); return attach();
    case Stage::kAwaitingAttached:
      moveTo(Stage::kJoined);
      relay_slot_.reset();
      opening_.reset();
      if (done_) done_({});
      return;
    case Stage::kJoined:
    case Stage::kRefused: break;
  }
  errors::CheckFailed("a finished set-up advanced", __FILE__, __LINE__);
}

void PlayerSetUp::moveTo(Stage next) {
  KORVALE_CHECK(MayAdvance(stage_, next));
  stage_ = next;
  if (client_->stage_observer_) client_->stage_observer_(conn_id_, next);
}

// Waits on a worker, in the order of the opens, for a free dial, and starts
// it there: the connect then goes on on a loop.
void PlayerSetUp::queueForLocalDial() {
  {
    std::lock_guard lock(shared_->queued_mu);
    queued_at_ = shared_->queued.insert(shared_->queued.end(), shared_from_this());
  }
  auto queued = std::make_shared<LocalDials::Queued>(client_->local_dials_.Queue());
  auto posted = Client::localDialWorkers().Post(
      [self = shared_from_this(), queued] {
        std::optional<LocalDials::Slot> slot = self->client_->local_dials_.TakeForQueued();
        if (self->shared_->Take(*self)) {  // else the session's end refused it
          const Client& client = *self->client_;
          if (auto stopped = self->ctx_->Err()) {
            self->late_ = stopped;
          } else if (platform::Now() - self->opened_ >= client.limits_.open_window) {
            self->late_ = errors::Error::New("set-up not started within " +
                                             std::to_string(client.limits_.open_window / 1s) + "s of the open");
          } else {
            self->local_dial_.emplace(
                platform::PendingDial::Start(self->ctx_, client.cfg_.Local, client.limits_.local_dial));
            self->local_slot_.emplace(std::move(*slot));
          }
        }
        slot.reset();
        queued->Release();  // later opens may start on the control thread again
      },
      [self = shared_from_this()] {
        if (!self->taken_) return;
        self->advance(self->late_ ? errors::Fail(*self->late_) : errors::Status{});
      });
  if (!posted) {
    queued->Release();
    if (shared_->Take(*this)) advance(errors::Fail(errors::Wrap("start open task", posted.error())));
  }
}

void PlayerSetUp::dialLocal() {
  const Client& client = *client_;
  if (!local_dial_)
    local_dial_.emplace(platform::PendingDial::Start(ctx_, client.cfg_.Local, client.limits_.local_dial));
  platform::PendingDial dial = std::move(*local_dial_);
  local_dial_.reset();
  platform::FinishOnLoop(std::move(dial),
                         [self = shared_from_this()](errors::Result<std::shared_ptr<platform::TcpConn>> dialled) {
                           self->local_slot_.reset();
                           auto conn = self->client_->localDialResult(std::move(dialled));
                           if (!conn) return self->advance(errors::Fail(conn.error()));
                           self->local_ = *conn;
                           self->advance({});
                         });
}

// Through the gate until the relay has answered: only its answer tells that
// it has read the attach line.
void PlayerSetUp::waitForRelaySlot() {
  client_->relay_gate_.Run([self = shared_from_this()](RelayGate::Slot slot) {
    self->relay_slot_.emplace(std::move(slot));
    self->advance({});
  });
}

void PlayerSetUp::dialRelay() {
  client_->dialRelayOnLoops(
      ctx_,
      [self = shared_from_this()](errors::Result<platform::ConnPtr> relay) {
        if (!relay) return self->advance(errors::Fail(errors::Wrap("dial relay for data", relay.error())));
        self->relay_ = *relay;
        self->advance({});
      },
      [self = shared_from_this()] { self->advance({}); });
}

void PlayerSetUp::attach() {
  platform::Deadline deadline = platform::After(client_->limits_.attach);
  auto reader = client_->sendAttach(relay_, deadline, tunnel_id_, conn_id_);
  if (!reader) return advance(errors::Fail(reader.error()));
  reader_ = *reader;
  // The reply is awaited on the data path, not on this thread.
  platform::WhenLineReady(relay_, reader_, deadline, [self = shared_from_this()](const errors::Status& ready) {
    self->advance(self->attachedThenJoin(ready));
  });
}

errors::Status PlayerSetUp::attachedThenJoin(const errors::Status& reply_ready) {
  if (!reply_ready) return errors::Fail(errors::Wrap("attach", reply_ready.error()));
  auto reply = protocol::ReadMessage(*reader_);
  if (!reply) return errors::Fail(errors::Wrap("attach", reply.error()));
  if (protocol::KindOf(reply->Type) != protocol::Kind::kAttached) {
    return errors::Fail(errors::Wrap("attach", protocol::ServerErrorOf(*reply)));
  }
  relay_->SetDeadline(platform::kNoDeadline);
  auto started = client_->startJoin(local_, relay_, reader_, conn_id_);
  if (!started) return errors::Fail(errors::Wrap("start data connection", started.error()));
  local_.reset();  // the data path's now
  relay_.reset();
  return {};
}

// Gives back what the set-up holds, closes its connections, and tells why:
// a reject to the relay (none when the program is stopping: the control
// connection is closing), or forward's caller.
void PlayerSetUp::refuse(const errors::Error& err) {
  moveTo(Stage::kRefused);
  local_slot_.reset();
  relay_slot_.reset();
  if (local_) local_->Close();
  if (relay_) relay_->Close();
  if (done_) return done_(errors::Fail(err));
  if (ctx_->Err()) {
    opening_.reset();
    return;
  }
  // The reject is a line on the control connection, which may block: never
  // on the data path's thread (this may be a loop's), and never behind
  // set-ups. Without a thread to send it, the failure is only logged: the
  // relay lets the player go when its attach window ends.
  auto posted = Client::rejectWorker().Post([] {},
                                            [client = client_, shared = shared_, open = *open_, err,
                                             opening = opening_]() mutable {
                                              client->rejectOpen(*shared, open, err);
                                              opening.reset();
                                            });
  if (!posted) client_->logForwardFailed(*open_, errors::Wrap(err.Text() + "; reject not sent", posted.error()));
  opening_.reset();
}

}  // namespace client
