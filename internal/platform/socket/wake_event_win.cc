#include "platform/socket/loopback_pair.h"
#include "platform/socket/socket_ops.h"
#include "platform/socket/wake_event.h"

namespace platform {

void SetWakeEventListenHookForTests(std::function<void(uint16_t port)> hook) {
  SetLoopbackPairListenHookForTests(std::move(hook));
}

// A connected loopback pair: Signal sends a byte on one end, the other end
// turns readable. Winsock has no eventfd, and a wait can only watch sockets.
errors::Result<WakeEvent> WakeEvent::Create() {
  auto pair = LoopbackPair();
  if (!pair) return errors::Fail(errors::Wrap("wake event", pair.error()));
  return WakeEvent(std::move(pair->second), std::move(pair->first));
}

void WakeEvent::Signal() const {
  char one = 1;
  // When the pipe is full the reader is readable anyway.
  sockets::Send(write_end_.get(), &one, 1);
}

void WakeEvent::Drain() const {
  char buf[64];
  while (sockets::Receive(read_end_.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace platform
