// Dialing TCP connections under a cancellation context.
#pragma once

#include <memory>
#include <string_view>

#include "platform/context.h"
#include "platform/socket_options.h"
#include "platform/tcp_conn.h"

namespace platform {

// Connects to "host:port" within `timeout`, name resolution included, and
// stops at once when ctx ends. The addresses of a name are tried in order;
// the first failure is reported: "dial tcp ADDRESS: cause". The connection has
// no-delay on and keep-alive with kKeepAliveIdle.
errors::Result<std::shared_ptr<TcpConn>> DialTcp(const ContextPtr& ctx, std::string_view address, Duration timeout);

// DialTcp without a time limit of its own: for a caller whose ctx already
// carries the limit of a longer dial (a TLS handshake after the connect).
errors::Result<std::shared_ptr<TcpConn>> DialTcpWithin(const ContextPtr& ctx, std::string_view address);

}  // namespace platform
