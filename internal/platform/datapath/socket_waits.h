// SocketWaits: the set-up waits one data-path loop holds, each with its
// socket's watch, its deadline's timer and the context it waits under.
// Include only from the data path's own files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/datapath/data_path.h"
#include "platform/loop/event_loop.h"

namespace platform::datapath {

class SocketWaits {
 public:
  explicit SocketWaits(EventLoop& loop) : loop_(loop) {}
  SocketWaits(const SocketWaits&) = delete;
  SocketWaits& operator=(const SocketWaits&) = delete;
  ~SocketWaits() = default;

  // From any thread: the wait starts on the loop's thread.
  void Add(std::unique_ptr<SocketWait> wait);

 private:
  // A wait the loop holds.
  struct Held {
    std::unique_ptr<SocketWait> wait;
    Watch watch;
    std::optional<EventLoop::TimerId> timer;
    bool finished = false;
  };
  // A context's descriptor is watched once however many waits it has, and
  // for as long as it has one.
  struct ContextWatch {
    ContextPtr ctx;
    size_t waits = 0;
    std::unique_ptr<Watch> watch;
  };

  void start(Held* held);
  void runStep(Held& held, uint32_t ready);
  void finish(Held& held, errors::Status status);
  void watchContext(const ContextPtr& ctx);
  void unwatchContext(const ContextPtr& ctx);
  void contextEnded(const Context* ctx);
  void freeFinished();

  EventLoop& loop_;
  std::unordered_set<Held*> live_;
  std::vector<Held*> finished_;  // freed once the turn's reports are handled
  std::map<const Context*, ContextWatch> contexts_;
  std::vector<std::unique_ptr<Watch>> retired_;  // contexts' watches, freed with finished_
};

}  // namespace platform::datapath
