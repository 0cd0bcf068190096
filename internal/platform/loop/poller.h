// Poller: the system's readiness wait behind an event loop, one backend per
// system in a file of its own (epoll on Linux, select on Windows). From the
// loop's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "platform/loop/watch.h"

namespace platform {

class Poller {
 public:
  struct Report {
    Watch* watch;
    uint32_t ready;  // Ready bits
  };

  static errors::Result<std::unique_ptr<Poller>> Create();
  virtual ~Poller() = default;

  // Fails with the system's reason alone: the caller names what it watched.
  virtual errors::Status Add(Watch& watch) = 0;
  virtual void Remove(Watch& watch) = 0;
  // Waits up to timeout_ms (-1: no limit) for reports, appending them to
  // reports. Edge-triggered backends report a change of readiness once;
  // level-triggered ones report what each watch is blocked on while it lasts.
  virtual errors::Status Wait(int timeout_ms, std::vector<Report>& reports) = 0;
};

}  // namespace platform
