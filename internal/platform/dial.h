// Dialing TCP connections under a cancellation context.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/context.h"
#include "platform/tcp_conn.h"

namespace platform {

using namespace std::chrono_literals;

// Idle time before keep-alive probing starts, for every connection we dial.
inline constexpr Duration kKeepAliveIdle = 15s;

// Connects to "host:port" within `timeout`, name resolution included, and
// stops at once when ctx ends. The addresses of a name are tried in order;
// the first failure is reported: "dial tcp ADDRESS: cause". The connection has
// no-delay on and keep-alive with kKeepAliveIdle.
errors::Result<std::shared_ptr<TcpConn>> DialTcp(const ContextPtr& ctx, std::string_view address, Duration timeout);

}  // namespace platform
