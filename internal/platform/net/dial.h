// Dialing TCP connections under a cancellation context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/resolve.h"
#include "platform/net/tcp_conn.h"
#include "platform/socket/socket_options.h"
#include "platform/task/context.h"

namespace platform {

// Connects to "host:port" within `timeout`, name resolution included, and
// stops at once when ctx ends. The addresses of a name are tried in order;
// the first failure is reported: "dial tcp ADDRESS: cause". The connection has
// no-delay on and keep-alive with kKeepAliveIdle.
errors::Result<std::shared_ptr<TcpConn>> DialTcp(const ContextPtr& ctx, std::string_view address, Duration timeout);

// DialTcp without a time limit of its own: for a caller whose ctx already
// carries the limit of a longer dial (a TLS handshake after the connect).
errors::Result<std::shared_ptr<TcpConn>> DialTcpWithin(const ContextPtr& ctx, std::string_view address);

// DialTcp in two steps, for callers that must start dials in a given order
// and wait for them elsewhere: Start resolves the name and sends the connect
// to its first address (the peer sees connects in the order of Start calls);
// Finish waits for it, trying the other addresses in turn (each with its
// share of the time left, so that one that never answers leaves time for the
// next), and returns what DialTcp would. Finish once; the dial's time limit
// runs from Start.
class PendingDial {
 public:
  static PendingDial Start(const ContextPtr& ctx, std::string_view address, Duration timeout);
  errors::Result<std::shared_ptr<TcpConn>> Finish();

  // For a caller that waits on the connects itself, as a data-path loop
  // does. connecting() is the socket whose connect is under way (invalid when
  // there is none), to be waited on until connectDeadline() or the end of
  // context(). Advance then takes the outcome: nothing when the socket
  // reported ready, else why the wait ended early (the time limit, the
  // context's end). It returns the dial's result, or nothing when the connect
  // to the next address has started: wait on connecting() again. Call it at
  // once, without a wait, when connecting() is invalid.
  NativeSocket connecting() const { return current_.get(); }
  Deadline connectDeadline() const { return connect_deadline_; }
  const ContextPtr& context() const { return ctx_; }
  // The dial's time limit, from Start.
  Deadline deadline() const { return deadline_; }
  std::optional<errors::Result<std::shared_ptr<TcpConn>>> Advance(std::optional<errors::Error> wait_ended);

 private:
  // The deadline of the connect to the i-th address.
  Deadline shareOfTime(size_t i) const;
  PendingDial() = default;
  std::string address_;
  ContextPtr ctx_;
  Deadline deadline_ = kNoDeadline;
  std::optional<errors::Error> failed_;  // before any connect was sent
  std::vector<SocketAddress> addrs_;
  size_t index_ = 0;                          // of the address tried now
  Socket current_;                            // connecting to addrs_[index_]
  Deadline connect_deadline_ = kNoDeadline;   // of current_
  std::optional<errors::Error> first_error_;  // what is reported when no address takes the connect
};

}  // namespace platform
