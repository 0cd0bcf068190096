#include "platform/net/dial.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/net/address.h"
#include "platform/net/resolve.h"
#include "platform/socket/poll.h"
#include "platform/socket/socket_ops.h"

namespace platform {
namespace {

// For DialTcpWithin: the dial takes its caller's limit, none of its own.
constexpr Duration kNoLimit = Duration::max();
// Each address of a lookup gets its share of what is left of the time
// limit, and at least this (or all that is left): an address that never
// answers does not leave the next one without time.
constexpr Duration kLeastShare = std::chrono::seconds(2);

errors::Error dialError(std::string_view address, errors::Error cause) {
  return errors::Wrap("dial tcp " + std::string(address), std::move(cause));
}

// The context's error once it has ended, or the timeout once the deadline
// has passed.
std::optional<errors::Error> ended(const ContextPtr& ctx, Deadline deadline) {
  if (auto err = ctx->Err()) return err;
  if (deadline != kNoDeadline && Now() >= deadline) return errors::ErrTimeout;
  return std::nullopt;
}

// Opens a socket and sends its connect; the socket comes back while the
// connect is under way.
errors::Result<Socket> startConnect(const SocketAddress& addr) {
  Socket fd(sockets::OpenStream(addr.family));
  if (!fd.valid()) return errors::Fail(sockets::Failure("socket", sockets::LastError()));
  if (::connect(fd.get(), addr.get(), static_cast<socklen_t>(addr.length)) < 0) {
    int code = sockets::LastError();
    if (!sockets::WouldBlock(code) && code != EINTR) return errors::Fail(sockets::Failure("connect", code));
  }
  return fd;
}

// The socket of a connect that reported ready, once it is known to have
// connected, with the stream options set.
errors::Result<Socket> connected(Socket fd) {
  if (int err = sockets::ConnectError(fd.get()); err != 0) return errors::Fail(sockets::Failure("connect", err));
  if (auto set = SetStreamOptions(fd.get()); !set) return errors::Fail(set.error());
  return fd;
}

}  // namespace

errors::Result<std::shared_ptr<TcpConn>> DialTcp(const ContextPtr& parent, std::string_view address, Duration timeout) {
  return PendingDial::Start(parent, address, timeout).Finish();
}

errors::Result<std::shared_ptr<TcpConn>> DialTcpWithin(const ContextPtr& ctx, std::string_view address) {
  PendingDial dial = PendingDial::Start(ctx, address, kNoLimit);
  return dial.Finish();
}

PendingDial PendingDial::Start(const ContextPtr& parent, std::string_view address, Duration timeout) {
  PendingDial dial;
  dial.address_ = address;
  dial.ctx_ = parent;
  dial.deadline_ = parent->deadline();
  if (timeout != kNoLimit) dial.deadline_ = std::min(dial.deadline_, After(timeout));
  if (auto err = ended(parent, dial.deadline_)) {
    dial.failed_ = dialError(address, *err);
    return dial;
  }
  auto hp = SplitHostPort(address);
  if (!hp) {
    dial.failed_ = dialError(address, hp.error());
    return dial;
  }
  // A name lookup may block: it runs under a context that carries the time
  // limit. An IP literal needs none, nor a descriptor for one.
  ContextPtr lookup = parent;
  if (timeout != kNoLimit && !IsIpLiteral(hp->host)) {
    auto limited = Context::WithTimeout(parent, timeout);
    if (!limited) {
      dial.failed_ = dialError(address, limited.error());
      return dial;
    }
    lookup = *limited;
  }
  auto addrs = Resolve(lookup, hp->host, hp->port);
  if (!addrs) {
    dial.failed_ = dialError(address, addrs.error());
    return dial;
  }
  dial.addrs_ = std::move(*addrs);
  if (auto err = ended(parent, dial.deadline_)) {
    dial.failed_ = dialError(dial.addrs_.front().ToString(), *err);
    return dial;
  }
  auto started = startConnect(dial.addrs_.front());
  if (started) {
    dial.current_ = std::move(*started);
    dial.connect_deadline_ = dial.shareOfTime(0);
  } else {
    dial.first_error_ = dialError(dial.addrs_.front().ToString(), started.error());
  }
  return dial;
}

errors::Result<std::shared_ptr<TcpConn>> PendingDial::Finish() {
  for (;;) {
    std::optional<errors::Error> wait_ended;
    if (current_.valid()) {
      auto waited = WaitConnect(current_.get(), ctx_->event(), connect_deadline_);
      if (!waited) {
        wait_ended = waited.error();
      } else if (*waited != WaitResult::kReady) {
        wait_ended = ended(ctx_, connect_deadline_).value_or(errors::ErrTimeout);
      }
    }
    if (auto result = Advance(std::move(wait_ended))) return std::move(*result);
  }
}

std::optional<errors::Result<std::shared_ptr<TcpConn>>> PendingDial::Advance(std::optional<errors::Error> wait_ended) {
  if (failed_) return errors::Fail(*failed_);
  if (current_.valid()) {
    const std::string addr = addrs_[index_].ToString();
    errors::Result<Socket> fd = errors::Fail(errors::ErrClosed);
    if (wait_ended) {
      fd = errors::Fail(*wait_ended);
    } else {
      fd = connected(std::move(current_));
    }
    current_ = Socket();
    if (fd) {
      auto conn = TcpConn::Adopt(std::move(*fd), addr);
      if (!conn) return errors::Fail(dialError(addr, conn.error()));
      return *conn;
    }
    if (!first_error_) first_error_ = dialError(addr, fd.error());
  }
  while (++index_ < addrs_.size()) {
    const SocketAddress& addr = addrs_[index_];
    if (auto err = ended(ctx_, deadline_)) return errors::Fail(dialError(addr.ToString(), *err));
    auto started = startConnect(addr);
    if (started) {
      current_ = std::move(*started);
      connect_deadline_ = shareOfTime(index_);
      return std::nullopt;
    }
    if (!first_error_) first_error_ = dialError(addr.ToString(), started.error());
  }
  return errors::Fail(*first_error_);
}

Deadline PendingDial::shareOfTime(size_t i) const {
  if (deadline_ == kNoDeadline) return kNoDeadline;
  Deadline now = Now();
  if (now >= deadline_) return deadline_;
  Duration left = deadline_ - now;
  Duration share = left / static_cast<int64_t>(addrs_.size() - i);
  return now + std::max(share, std::min(kLeastShare, left));
}

}  // namespace platform
