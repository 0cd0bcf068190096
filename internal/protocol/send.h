// LineSender: whole protocol lines onto a connection shared by several
// writers, one line per write under a lock, each within a write time limit.
// A write that fails closes the connection; a line too long to send is
// refused before any byte goes and closes nothing.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/net/conn.h"
#include "protocol/message.h"

namespace protocol {

inline constexpr platform::Duration kSendTimeout = std::chrono::seconds(10);

class LineSender {
 public:
  explicit LineSender(platform::ConnPtr conn) : conn_(std::move(conn)) {}

  // Writes m as one line; the write fails once `timeout` has passed.
  errors::Status Send(const Message& m, platform::Duration timeout = kSendTimeout) {
    return SendHeld(Hold(), m, timeout);
  }

  // For a line that must go before any other: hold the lock, then send it
  // with SendHeld while holding it.
  std::unique_lock<std::mutex> Hold() { return std::unique_lock(mu_); }
  errors::Status SendHeld(const std::unique_lock<std::mutex>& held, const Message& m,
                          platform::Duration timeout = kSendTimeout);

  const platform::ConnPtr& conn() const { return conn_; }

 private:
  const platform::ConnPtr conn_;
  std::mutex mu_;  // one whole line per write
};

}  // namespace protocol
