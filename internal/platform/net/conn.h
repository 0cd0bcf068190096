// Byte-stream interfaces. A Conn is a bidirectional connection with deadlines.
//
// Contract of every Conn:
// - One thread may read while another writes. Close, the deadline setters and
//   CloseWrite may be called from any thread at any time.
// - Close interrupts a blocked Read or Write at once (they fail with
//   errors::ErrClosed); a second Close is harmless.
// - A deadline is an absolute point in time. An operation blocked when it
//   passes, or started after it, fails with errors::ErrTimeout (through a
//   wrapping). Setting a deadline affects an operation already blocked.
// - Write takes every byte or fails. Read returns at least one byte, or fails
//   with errors::ErrEOF once the peer has ended its stream.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "errors/error.h"
#include "platform/clock/time.h"

namespace platform {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual errors::Result<size_t> Read(std::span<std::byte> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Status Write(std::span<const std::byte> data) = 0;
};

class Conn : public Reader, public Writer {
 public:
  virtual errors::BestEffort Close() = 0;
  virtual errors::BestEffort SetDeadline(Deadline deadline) = 0;
  virtual errors::BestEffort SetReadDeadline(Deadline deadline) = 0;
  virtual errors::BestEffort SetWriteDeadline(Deadline deadline) = 0;
  // Ends the sending direction only; the peer reads end of stream and this side
  // can still read. Fails with errors::ErrUnsupported where there is none.
  virtual errors::BestEffort CloseWrite() { return errors::Fail(errors::ErrUnsupported); }
};

using ConnPtr = std::shared_ptr<Conn>;

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// The other way: bytes seen as text, valid while they are.
inline std::string_view AsText(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace platform
