#include "protocol/send.h"

#include "errors/check.h"

namespace protocol {

errors::Status LineSender::SendHeld(const std::unique_lock<std::mutex>& held, const Message& m,
                                    platform::Duration timeout) {
  KORVALE_CHECK(held.owns_lock() && held.mutex() == &mu_);
  (void)held;
  conn_->SetWriteDeadline(platform::After(timeout));
  auto sent = WriteMessage(*conn_, m);
  // A line that did not go out whole leaves the stream without its framing,
  // and a peer that took nothing within the time limit will not take the
  // lines queued behind this one either: each would wait out a limit of its
  // own. Closing makes them, and the connection's reader, fail at once.
  if (!sent && !errors::Is(sent.error(), ErrLineTooLong)) conn_->Close();
  return sent;
}

}  // namespace protocol
