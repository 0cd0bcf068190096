#include "protocol/send.h"

#include <cassert>

namespace protocol {

errors::Status LineSender::SendHeld(const std::unique_lock<std::mutex>& held, const Message& m,
                                    platform::Duration timeout) {
  assert(held.owns_lock() && held.mutex() == &mu_);
  (void)held;
  conn_->SetWriteDeadline(platform::After(timeout));
  return WriteMessage(*conn_, m);
}

}  // namespace protocol
