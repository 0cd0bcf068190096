/*
 * Runs a writer and a reader thread over one connection; both compute the expected bytes from the
 * stream offset, so no data passes between them. Progress lives in atomics, the end flags under
 * mu_, and changed_ wakes the Wait calls. RoundTripped is false until the echo has ended, so a
 * test waits for that first.
 */
#include "support/streaming_player.h"

#include <algorithm>

#include "support/test_data.h"

namespace testsupport {
namespace {

constexpr size_t kChunk = 16 * 1024;

}  // namespace

StreamingPlayer::StreamingPlayer(platform::ConnPtr conn, int seed, size_t limit, std::string greeting)
    : conn_(std::move(conn)), seed_(seed), limit_(limit) {
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this, g = std::move(greeting)] { writeLoop(g); });
}

StreamingPlayer::~StreamingPlayer() {
  // Closing comes before the joins because either thread may be blocked on the connection.
  Close();
  writer_.join();
  reader_.join();
}

void StreamingPlayer::writeLoop(std::string greeting) {
  bool ok = greeting.empty() || conn_->Write(platform::AsBytes(greeting)).has_value();
  while (ok && !finish_.load() && sent_.load() < limit_) {
    size_t at = sent_.load();
    // A limit of 20000 gives chunks of 16384 and 3616. The greeting is not in sent_, so the
    // pattern starts at offset 0.
    std::string chunk = PatternAt(at, std::min(kChunk, limit_ - at), seed_);
    ok = conn_->Write(platform::AsBytes(chunk)).has_value();
    if (ok) sent_.fetch_add(chunk.size());
  }
  if (ok) {
    // Only the sending side closes, so the reader can still take the rest of the echo.
    conn_->CloseWrite();
  } else {
    write_failed_ = true;
  }
  std::lock_guard lock(mu_);
  sending_stopped_ = true;
  changed_.notify_all();
}

void StreamingPlayer::readLoop() {
  std::string buf(64 * 1024, '\0');
  bool clean = false;
  for (;;) {
    auto n = conn_->Read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
    if (!n) {
      clean = errors::Is(n.error(), errors::ErrEOF);
      break;
    }
    size_t at = received_.load();
    // Checked before received_ grows, so whoever sees the new count also sees the verdict on those
    // bytes.
    if (std::string_view(buf.data(), *n) != PatternAt(at, *n, seed_)) intact_ = false;
    received_.fetch_add(*n);
    // received_ is atomic, but without the lock a waiter between testing its condition and going
    // to sleep would miss this wakeup.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  ended_cleanly_ = clean;
  changed_.notify_all();
}

bool StreamingPlayer::waitUntil(std::chrono::milliseconds bound, const std::function<bool()>& pred) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, pred);
}

bool StreamingPlayer::WaitReceived(size_t n, std::chrono::milliseconds bound) {
  return waitUntil(bound, [&] { return received_.load() >= n; });
}

void StreamingPlayer::FinishSending() { finish_ = true; }

bool StreamingPlayer::WaitEnded(std::chrono::milliseconds bound) {
  return waitUntil(bound, [&] { return ended_; });
}

bool StreamingPlayer::WaitSendingStopped(std::chrono::milliseconds bound) {
  return waitUntil(bound, [&] { return sending_stopped_; });
}

void StreamingPlayer::Close() { conn_->Close(); }

bool StreamingPlayer::ended_cleanly() const {
  std::lock_guard lock(mu_);
  return ended_ && ended_cleanly_;
}

bool StreamingPlayer::RoundTripped() const {
  // An endless stream has no size to reach, so equal counts are enough there.
  return ended_cleanly() && !write_failed() && intact() && received() == sent() &&
         (limit_ == kEndless || sent() == limit_);
}

}  // namespace testsupport
