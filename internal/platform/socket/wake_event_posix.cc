#include "platform/socket/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

errors::Result<WakeEvent> WakeEvent::Create() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::FromErrno("eventfd", errno));
  return WakeEvent(Socket(fd), Socket());
}

void WakeEvent::Signal() const {
  uint64_t one = 1;
  // Fails only when the counter would overflow, and then it is readable anyway.
  [[maybe_unused]] auto n = ::write(read_end_.get(), &one, sizeof one);
}

void WakeEvent::Drain() const {
  uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(read_end_.get(), &count, sizeof count);
}

}  // namespace platform
