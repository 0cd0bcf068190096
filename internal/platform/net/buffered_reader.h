// BufferedReader: a 4096-byte read buffer over one Reader. It hands back the
// bytes up to and including the next LF, keeps what follows for later reads,
// and lets a byte copy drain what it holds before reading the source directly.
// One thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "errors/error.h"
#include "platform/net/conn.h"

namespace platform {

inline constexpr size_t kReaderBufferBytes = 4096;

class BufferedReader : public Reader {
 public:
  enum class Outcome {
    kFound,   // the chunk ends with the LF
    kFull,    // `most` bytes came without an LF; the chunk is those bytes
    kEnd,     // the source ended; the chunk is what was left
    kFailed,  // a read failed; the chunk is what was left
  };
  struct Chunk {
    std::span<const std::byte> bytes;  // valid until the next call
    Outcome outcome;
    std::optional<errors::Error> error;  // the read error, for kFailed
  };

  // The buffer is left unset: only bytes read into it are ever read from it.
  explicit BufferedReader(std::shared_ptr<Reader> source)  // NOLINT(cppcoreguidelines-pro-type-member-init)
      : source_(std::move(source)) {}

  // The bytes up to and including the next LF, refilling from the source as
  // needed, or the first `most` bytes (at most the buffer's size) when none of
  // them is an LF: a caller with a line limit stops as soon as it is passed.
  // The chunk's bytes are consumed whatever the outcome.
  Chunk ReadUntilLF(size_t most = kReaderBufferBytes);

  // Buffered bytes first; with none buffered, one read of the source.
  errors::Result<size_t> Read(std::span<std::byte> buf) override;

  // Bytes held that no read has taken yet.
  size_t Buffered() const { return end_ - start_; }
  // The held bytes; Consume(n) drops the first n of them.
  std::span<const std::byte> Peek() const { return {buf_.data() + start_, Buffered()}; }
  void Consume(size_t n) { start_ += std::min(n, Buffered()); }

  Reader& source() const { return *source_; }

  // For a loop that reads the source itself, without blocking: Room is the
  // free space behind the held bytes (moved to the front first); Commit(n)
  // keeps the n bytes put there, CommitError a failed read (end of stream is
  // errors::ErrEOF). LineReady: ReadUntilLF would return without reading.
  std::span<std::byte> Room();
  void Commit(size_t n) { end_ += std::min(n, buf_.size() - end_); }
  void CommitError(errors::Error err) { pending_error_ = std::move(err); }
  bool LineReady() const;

 private:
  void fill();

  std::shared_ptr<Reader> source_;
  std::array<std::byte, kReaderBufferBytes> buf_;
  size_t start_ = 0, end_ = 0;
  std::optional<errors::Error> pending_error_;  // from the last fill, not yet reported
};

}  // namespace platform
