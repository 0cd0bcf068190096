/*
 * Turns a "host:port" text into a connected TcpConn by trying the resolved addresses one after
 * another. The entry with a timeout derives a context from its parent and hands over to the one
 * without, so resolving and connecting draw on a single deadline. Errors name the caller's text
 * until resolving is done, and from then on the address being tried.
 */
#include "platform/dial.h"

#include <cerrno>
#include <optional>

#include "platform/address.h"
#include "platform/poll.h"
#include "platform/resolve.h"
#include "platform/socket_ops.h"

namespace platform {
namespace {

errors::Error dialError(std::string_view address, errors::Error cause) {
  return errors::Wrap("dial tcp " + std::string(address), std::move(cause));
}

// The context's error once it has ended (a passed time limit counts).
std::optional<errors::Error> ended(const ContextPtr& ctx) {
  if (auto err = ctx->Err()) return err;
  // Catches a deadline that has passed while the context does not yet report an error.
  if (ctx->deadline() != kNoDeadline && Now() >= ctx->deadline()) return errors::ErrTimeout;
  return std::nullopt;
}

errors::Result<Socket> connectOne(const ContextPtr& ctx, const SocketAddress& addr) {
  Socket fd(sockets::OpenStream(addr.family));
  if (!fd.valid()) return errors::Fail(sockets::Failure("socket", sockets::LastError()));
  if (::connect(fd.get(), addr.get(), static_cast<socklen_t>(addr.length)) < 0) {
    int code = sockets::LastError();
    // An interrupted connect carries on in the system, so EINTR waits for the outcome like a
    // connect in progress.
    if (!sockets::WouldBlock(code) && code != EINTR) return errors::Fail(sockets::Failure("connect", code));
    auto waited = WaitSocket(fd.get(), Readiness::kWritable, {ctx->event()}, ctx->deadline());
    if (!waited) return errors::Fail(waited.error());
    if (*waited != WaitResult::kReady) return errors::Fail(ended(ctx).value_or(errors::ErrTimeout));
    // Writable only means the attempt is over, refused or not; the socket's own error tells which.
    if (int err = sockets::ConnectError(fd.get()); err != 0) return errors::Fail(sockets::Failure("connect", err));
  }
  if (auto set = SetStreamOptions(fd.get()); !set) return errors::Fail(set.error());
  return fd;
}

}  // namespace

errors::Result<std::shared_ptr<TcpConn>> DialTcp(const ContextPtr& parent, std::string_view address, Duration timeout) {
  if (auto err = ended(parent)) return errors::Fail(dialError(address, *err));
  auto ctx = Context::WithTimeout(parent, timeout);
  if (!ctx) return errors::Fail(dialError(address, ctx.error()));
  return DialTcpWithin(*ctx, address);
}

errors::Result<std::shared_ptr<TcpConn>> DialTcpWithin(const ContextPtr& ctx, std::string_view address) {
  if (auto err = ended(ctx)) return errors::Fail(dialError(address, *err));
  auto hp = SplitHostPort(address);
  if (!hp) return errors::Fail(dialError(address, hp.error()));
  auto addrs = Resolve(ctx, hp->host, hp->port);
  if (!addrs) return errors::Fail(dialError(address, addrs.error()));

  std::optional<errors::Error> first_error;
  for (const SocketAddress& addr : *addrs) {
    // If the first address is refused and the context then ends, the second turn returns the
    // context's error, not the refusal.
    if (auto err = ended(ctx)) return errors::Fail(dialError(addr.ToString(), *err));
    auto fd = connectOne(ctx, addr);
    if (!fd) {
      if (!first_error) first_error = dialError(addr.ToString(), fd.error());
      continue;
    }
    auto conn = TcpConn::Adopt(std::move(*fd), addr.ToString());
    // Unlike a failed connect, this ends the dial with later addresses untried.
    if (!conn) return errors::Fail(dialError(addr.ToString(), conn.error()));
    return conn;
  }
  return errors::Fail(*first_error);
}

}  // namespace platform
