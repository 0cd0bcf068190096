// Watch: one socket an event loop reports on, and the callback that hears
// each report. Its owner keeps it (and the socket) alive from Add until
// Remove, and tells it when a call found the socket not ready: that is what
// a level-triggered poller waits for, and what an edge-triggered one reports
// anyway.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "platform/socket/socket.h"

namespace platform {

// What a poller reports about a socket, whatever the system's own bits.
struct Ready {
  enum : uint32_t {
    kReadable = 1,  // bytes, the end of the stream, or a pending error to read
    kWritable = 2,
    kHungUp = 4,  // both directions are gone
    kFailed = 8,  // an error is pending (a failed connect, a reset)
  };
};

class Watch {
 public:
  using OnReady = std::function<void(uint32_t ready)>;

  Watch(NativeSocket socket, OnReady on_ready) : socket_(socket), on_ready_(std::move(on_ready)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() = default;

  NativeSocket socket() const { return socket_; }
  // For an owner that learns who hears its reports after it made the watch.
  void SetOnReady(OnReady on_ready) { on_ready_ = std::move(on_ready); }

  // Whether the socket may be read (written): true until a call finds it
  // has nothing (no room), and again from the next report that says so.
  bool readable() const { return readable_; }
  bool writable() const { return writable_; }
  void BlockedOnRead() { readable_ = false; }
  void BlockedOnWrite() { writable_ = false; }

  // A socket with a connect under way: a failed connect is reported as
  // Ready::kFailed (some Windows versions' poll says nothing about one).
  bool connecting() const { return connecting_; }
  void SetConnecting(bool connecting) { connecting_ = connecting; }

  // Called by the loop with a report.
  void Report(uint32_t ready) {
    if (ready & (Ready::kReadable | Ready::kHungUp | Ready::kFailed)) readable_ = true;
    if (ready & (Ready::kWritable | Ready::kHungUp | Ready::kFailed)) writable_ = true;
    if (on_ready_) on_ready_(ready);
  }

 private:
  NativeSocket socket_;
  OnReady on_ready_;
  bool readable_ = true;
  bool writable_ = true;
  bool connecting_ = false;
};

}  // namespace platform
