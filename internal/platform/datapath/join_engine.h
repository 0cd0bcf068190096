// JoinEngine: the joins one data-path loop moves. Both directions of a join
// advance as their sockets allow, so a slow side holds back only its own
// direction. Include only from the data path's own files.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/datapath/data_path.h"
#include "platform/datapath/linger.h"
#include "platform/loop/event_loop.h"

namespace platform::datapath {

class JoinEngine {
 public:
  explicit JoinEngine(EventLoop& loop) : loop_(loop) {}
  JoinEngine(const JoinEngine&) = delete;
  JoinEngine& operator=(const JoinEngine&) = delete;
  ~JoinEngine() = default;

  // From any thread: the join starts moving on the loop's thread.
  void Add(std::unique_ptr<Join> join);

 private:
  // A finished join, its end not yet reported.
  struct Finished {
    ConnPtr a, b;
    JoinResult result;
    JoinEnd on_end;
    Linger linger;
    DestinationEnd a_end, b_end;  // how a and b are closed
  };

  void adopt(Join* j);
  void progress(Join& j);
  bool pump(Direction& d);
  Step fill(Direction& d);
  Step drain(Direction& d);
  void becomeBusy(Direction& d);
  Step wantRoom(Direction& d);
  void sourceFailed(Direction& d, errors::Error err);
  void boundTheRest(Join& j);
  void fail(Direction& d, errors::Error err);
  void closeWrite(Direction& d);
  void passFailureOn(Direction& d);
  void moveTo(Direction& d, Phase to);
  void moveTo(Join& j, JoinState to);
  bool discardInputOfFailed(Direction& d, const Direction& other);
  void giveBackIdle(Direction& d);
  void checkSparesSoon();
  void finish(Join& j);
  void release(Finished& done);
  static size_t unacknowledged(Finished& done);
  void released();
  void trim();
  void continueReady();
  void retryStarved();
  void endStalledHalves();
  void releaseAcknowledged();
  void checkLingerSoon();
  void freeFinished();

  EventLoop& loop_;
  Spares spares_;
  size_t joins_ = 0;
  std::vector<Join*> finished_;  // freed once the turn's reports are handled
  std::vector<Join*> ready_;     // joins to continue after this turn's reports
  // Finished joins whose sockets wait for their peers' acknowledgement.
  std::vector<Finished> lingering_;
  std::vector<Join*> starved_;    // joins waiting for room in the budget
  std::vector<Join*> half_gone_;  // joins with a side gone, still delivering to the other
  std::optional<EventLoop::TimerId> room_check_, linger_check_, trim_, spares_check_;
};

}  // namespace platform::datapath
