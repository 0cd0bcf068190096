// WakeEvent: a descriptor that a waiting thread polls next to a socket so that
// another thread can wake it (an eventfd on Linux). Signal and Drain may be
// called from any thread; it stays readable from Signal until Drain.
#pragma once

#include "errors/error.h"
#include "platform/fd.h"

namespace platform {

class WakeEvent {
 public:
  static errors::Result<WakeEvent> Create();

  int fd() const { return fd_.get(); }
  void Signal() const;
  void Drain() const;

 private:
  explicit WakeEvent(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform
