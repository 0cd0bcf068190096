// Socket: owns one of the system's sockets and closes it when destroyed.
// NativeSocket is the system's handle: what a wait watches (a socket, or a
// wake-up event's readable end).
#pragma once

#include <cstdint>
#include <utility>

namespace platform {

#ifdef _WIN32
using NativeSocket = uintptr_t;  // SOCKET
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;  // a descriptor
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Closes a socket handle; errors are of no use at that point.
void CloseSocket(NativeSocket s);

class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket s) : s_(s) {}
  Socket(Socket&& other) noexcept : s_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  NativeSocket get() const { return s_; }
  bool valid() const { return s_ != kNoSocket; }
  NativeSocket release() { return std::exchange(s_, kNoSocket); }
  void reset(NativeSocket s = kNoSocket) {
    if (valid()) CloseSocket(s_);
    s_ = s;
  }

 private:
  NativeSocket s_ = kNoSocket;
};

}  // namespace platform
