// WakeEvent: something a waiting thread watches next to a socket so that
// another thread can wake it (an eventfd on Linux, a loopback socket pair on
// Windows). Signal and Drain may be called from any thread; it stays readable
// from Signal until Drain.
#pragma once

#include "errors/error.h"
#include "platform/socket/socket.h"

#ifdef _WIN32
#include <cstdint>
#include <functional>
#endif

namespace platform {

class WakeEvent {
 public:
  static errors::Result<WakeEvent> Create();

  // What a wait watches for readability.
  NativeSocket waitable() const { return read_end_.get(); }
  void Signal() const;
  void Drain() const;

 private:
  WakeEvent(Socket read_end, Socket write_end) : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}
  Socket read_end_;
  Socket write_end_;  // invalid where one handle does both
};

#ifdef _WIN32
// For tests: called with the loopback port a new pair listens on, before the
// pair connects to it (another program may connect first).
void SetWakeEventListenHookForTests(std::function<void(uint16_t port)> hook);
#endif

}  // namespace platform
