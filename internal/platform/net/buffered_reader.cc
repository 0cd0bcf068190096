/*
 * Cuts a byte stream into lines through one fixed buffer, whose held bytes lie between start_ and
 * end_. Bytes enter at end_, through fill or through a loop that uses Room and Commit, and leave
 * at start_. A failed read is parked in pending_error_ so that the bytes read before it are handed
 * out first.
 */
#include "platform/net/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace platform {

std::span<std::byte> BufferedReader::Room() {
  // Moving the bytes invalidates spans handed out earlier.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

bool BufferedReader::LineReady() const {
  // A full buffer counts as ready, since no read could add to it.
  return pending_error_ || Buffered() == buf_.size() ||
         std::find(buf_.data() + start_, buf_.data() + end_, std::byte{'\n'}) != buf_.data() + end_;
}

void BufferedReader::fill() {
  auto n = source_->Read(Room());
  if (n) {
    Commit(*n);
  } else {
    CommitError(n.error());
  }
}

BufferedReader::Chunk BufferedReader::ReadUntilLF(size_t most) {
  most = std::clamp<size_t>(most, 1, buf_.size());
  size_t searched = start_;
  for (;;) {
    size_t window = std::min(Buffered(), most);
    std::byte* window_end = buf_.data() + start_ + window;
    auto* found = std::find(buf_.data() + searched, window_end, std::byte{'\n'});
    if (found != window_end) {
      size_t line_end = static_cast<size_t>(found - buf_.data()) + 1;
      Chunk chunk{{buf_.data() + start_, line_end - start_}, Outcome::kFound, std::nullopt};
      start_ = line_end;
      return chunk;
    }
    if (pending_error_) {
      Chunk chunk{{buf_.data() + start_, end_ - start_}, Outcome::kFailed, std::move(pending_error_)};
      // A moved-from optional still holds a value; without the reset the error would be reported
      // twice.
      pending_error_.reset();
      if (errors::Is(*chunk.error, errors::ErrEOF)) {
        chunk.outcome = Outcome::kEnd;
        chunk.error.reset();
      }
      start_ = end_;
      return chunk;
    }
    if (window == most) {
      Chunk chunk{{buf_.data() + start_, most}, Outcome::kFull, std::nullopt};
      start_ += most;
      return chunk;
    }
    // With 10 bytes held and no LF among them, the new bytes land at index 10, so the search
    // resumes there.
    searched = Buffered();  // fill moves the held bytes to the front of the buffer
    fill();
  }
}

errors::Result<size_t> BufferedReader::Read(std::span<std::byte> buf) {
  if (buf.empty()) return 0;
  if (Buffered() == 0) {
    if (pending_error_) {
      auto err = std::move(*pending_error_);
      pending_error_.reset();
      return errors::Fail(err);
    }
    return source_->Read(buf);
  }
  size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

}  // namespace platform
