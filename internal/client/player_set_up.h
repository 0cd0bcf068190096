// One player's set-up, from the relay's open to the join (or the reject), as
// one machine: a stage value, one function that advances it, and a guard for
// every slot the set-up holds, given back when the guard goes. Each step
// completes wherever its wait ends (the control thread, a worker, a loop);
// only one step is under way at a time, so the machine needs no lock of its
// own.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/local_dials.h"
#include "client/relay_gate.h"
#include "errors/error.h"
#include "platform/net/dial.h"
#include "platform/task/context.h"
#include "platform/task/wait_group.h"
#include "protocol/message.h"
#include "protocol/send.h"

namespace platform {
class BufferedReader;
}  // namespace platform

namespace client {

class Client;
class PlayerSetUp;

// Where a set-up stands. Each stage leads to the next one down the list
// (kTls only under TLS, and not for a Config.Dial) or to kRefused.
enum class SetUpStage {
  kWaitingLocalSlot,  // for one of the local dials, behind earlier opens
  kDialingLocal,
  kWaitingRelaySlot,  // for a place in the relay gate
  kDialingRelay,
  kTls,
  kAwaitingAttached,
  kJoined,   // the data path has both connections: done
  kRefused,  // failed: rejected, or told to forward's caller
};
std::string_view StageName(SetUpStage stage);
bool MayAdvance(SetUpStage from, SetUpStage to);

// What a control session shares with its players' set-ups. Held by
// shared_ptr so that nothing a set-up touches lives on the session's stack.
struct SessionShared {
  explicit SessionShared(platform::ConnPtr conn) : control(std::move(conn)), sender(control) {}

  // Takes a queued set-up for its worker; false when the end of the session
  // refused it already.
  bool Take(PlayerSetUp& set_up);
  // The control loop has returned: the set-ups still queued, to refuse now.
  std::list<std::shared_ptr<PlayerSetUp>> End();

  const platform::ConnPtr control;
  protocol::LineSender sender;  // pongs and rejects, after the handshake
  protocol::Message welcome;
  platform::WaitGroup open_tasks;                  // set-ups under way, rejects included
  std::mutex queued_mu;                            // guards the two below
  std::list<std::shared_ptr<PlayerSetUp>> queued;  // waiting for a local dial on a worker
  bool ending = false;
};

class PlayerSetUp : public std::enable_shared_from_this<PlayerSetUp> {
 public:
  using Stage = SetUpStage;
  using End = std::function<void(errors::Status)>;

  // A player the relay announced in open: from the local dial to the join,
  // rejected on the control connection when it fails.
  static void Open(const std::shared_ptr<Client>& client, const platform::ContextPtr& ctx,
                   const std::shared_ptr<SessionShared>& shared, const protocol::Message& open);
  // A player whose local connection is up already: from the relay on. done
  // hears the end, on whatever thread the last step ended (it must not block).
  static void FromLocal(const std::shared_ptr<Client>& client, const platform::ContextPtr& ctx, platform::ConnPtr local,
                        const std::string& tunnel_id, const std::string& conn_id, End done);

  PlayerSetUp(const PlayerSetUp&) = delete;
  PlayerSetUp& operator=(const PlayerSetUp&) = delete;
  ~PlayerSetUp();

  // The session has ended before a worker took this queued set-up.
  void Refuse(errors::Error err);

 private:
  friend struct SessionShared;
  // The session's count of set-ups under way, held from the open until the
  // reject has gone (or was never needed).
  class Opening;

  PlayerSetUp(std::shared_ptr<Client> client, platform::ContextPtr ctx, Stage first);

  // The one place the stage changes: step is how the current stage's step
  // ended; a failure refuses the player, else the next stage begins.
  void advance(errors::Status step);
  void moveTo(Stage next);

  // Each stage's step. Each calls advance once, when it has ended.
  void queueForLocalDial();
  void dialLocal();
  void waitForRelaySlot();
  void dialRelay();
  void attach();
  // The attach's reply, read once it is there, then the join.
  errors::Status attachedThenJoin(const errors::Status& reply_ready);
  void refuse(const errors::Error& err);

  const std::shared_ptr<Client> client_;
  const platform::ContextPtr ctx_;
  Stage stage_;
  std::string tunnel_id_, conn_id_;
  std::optional<protocol::Message> open_;  // the relay's open, when it sent one
  std::shared_ptr<SessionShared> shared_;
  End done_;
  const platform::Deadline opened_ = platform::Now();

  // The slots held, each given back when its guard goes.
  std::shared_ptr<Opening> opening_;
  std::optional<LocalDials::Slot> local_slot_;
  std::optional<RelayGate::Slot> relay_slot_;

  // While queued for a worker: its place in the session's queue, and
  // whether the worker took it (both guarded by SessionShared::queued_mu).
  std::list<std::shared_ptr<PlayerSetUp>>::iterator queued_at_;
  bool taken_ = false;
  std::optional<errors::Error> late_;  // why the worker did not dial after all

  std::optional<platform::PendingDial> local_dial_;  // started by the worker
  platform::ConnPtr local_;
  platform::ConnPtr relay_;
  std::shared_ptr<platform::BufferedReader> reader_;
};

}  // namespace client
