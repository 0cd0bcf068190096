// StreamingPlayer: a player on an echo path. It sends a deterministic byte
// pattern (endless, or up to a limit) on one thread and checks the echo as it
// arrives on another, so a test can cut the path anywhere and still say
// whether every byte that came back was the right one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/conn.h"

namespace testsupport {

class StreamingPlayer {
 public:
  static constexpr size_t kEndless = std::numeric_limits<size_t>::max();

  // conn: connected. `greeting` goes out first and is not part of the echo
  // (a scripted server reads it to choose what to do); then the pattern of
  // `seed`, `limit` bytes of it, and the end of the stream.
  StreamingPlayer(platform::ConnPtr conn, int seed, size_t limit = kEndless, std::string greeting = "");
  ~StreamingPlayer();  // closes the connection and joins both threads
  StreamingPlayer(const StreamingPlayer&) = delete;
  StreamingPlayer& operator=(const StreamingPlayer&) = delete;

  // Waits until at least n bytes have come back.
  bool WaitReceived(size_t n, std::chrono::milliseconds bound);
  // Sends no more pattern: the stream ends after the chunk being written.
  void FinishSending();
  // Waits until the echo has ended (end of stream or an error).
  bool WaitEnded(std::chrono::milliseconds bound);
  // Waits until the sending thread has stopped (limit reached, finished, or
  // its write failed).
  bool WaitSendingStopped(std::chrono::milliseconds bound);
  void Close();

  size_t sent() const { return sent_.load(); }
  size_t received() const { return received_.load(); }
  // Every byte that came back so far is the pattern's byte at its offset.
  bool intact() const { return intact_.load(); }
  // The echo ended with end of stream, not with an error.
  bool ended_cleanly() const;
  bool write_failed() const { return write_failed_.load(); }
  // The whole pattern went out and came back, and then the stream ended.
  bool RoundTripped() const;

 private:
  void writeLoop(std::string greeting);
  void readLoop();
  bool waitUntil(std::chrono::milliseconds bound, const std::function<bool()>& pred);

  const platform::ConnPtr conn_;
  const int seed_;
  const size_t limit_;
  std::atomic<bool> finish_{false};
  std::atomic<size_t> sent_{0}, received_{0};
  std::atomic<bool> intact_{true}, write_failed_{false};
  mutable std::mutex mu_;  // guards the three below
  std::condition_variable changed_;
  bool ended_ = false, ended_cleanly_ = false, sending_stopped_ = false;
  std::thread writer_, reader_;
};

}  // namespace testsupport
