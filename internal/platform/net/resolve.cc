/*
 * Resolves a host and port in two attempts that share run and finish. The first, on the caller's
 * thread, accepts numeric input only; if that fails for a named host, the second runs on a
 * detached thread. The caller then waits for the done event, the context's event or the context's
 * deadline, whichever comes first.
 */
#include "platform/net/resolve.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/socket/poll.h"
#include "platform/socket/socket_ops.h"
#include "platform/socket/wake_event.h"
#include "platform/task/tasks.h"

namespace platform {
namespace {

struct Lookup {
  std::string host, port;
  int flags = 0;
  std::mutex mu;  // guards status and list
  int status = 0;
  int sys_errno = 0;
  std::vector<SocketAddress> list;
};

void run(Lookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = lookup.flags;
  addrinfo* result = nullptr;
  int status = ::getaddrinfo(lookup.host.empty() ? nullptr : lookup.host.c_str(), lookup.port.c_str(), &hints, &result);
  // Read right after the call, before another system call can overwrite it; finish uses it for
  // EAI_SYSTEM alone.
  int sys_errno = sockets::LastError();
  std::vector<SocketAddress> list;
  if (status == 0) {
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      // Other families are skipped, so a successful lookup can still leave the list empty, which
      // finish reports as an error.
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      SocketAddress a;
      std::memcpy(a.storage, ai->ai_addr, ai->ai_addrlen);
      a.length = static_cast<uint32_t>(ai->ai_addrlen);
      a.family = ai->ai_family;
      list.push_back(a);
    }
    ::freeaddrinfo(result);
  }
  // Taken only after the blocking call, so the lock is held just long enough to publish the
  // result.
  std::lock_guard lock(lookup.mu);
  lookup.status = status;
  lookup.sys_errno = sys_errno;
  lookup.list = std::move(list);
}

errors::Result<std::vector<SocketAddress>> finish(Lookup& lookup) {
  std::lock_guard lock(lookup.mu);
  std::string what = "lookup " + (lookup.host.empty() ? std::string("localhost") : lookup.host);
#ifdef EAI_SYSTEM
  if (lookup.status == EAI_SYSTEM) return errors::Fail(sockets::Failure(what, lookup.sys_errno));
#endif
  if (lookup.status != 0) {
    return errors::Fail(errors::Error::New(what + ": " + sockets::LookupFailure(lookup.status)));
  }
  if (lookup.list.empty()) return errors::Fail(errors::Error::New(what + ": no suitable address"));
  return lookup.list;
}

}  // namespace

errors::Result<std::vector<SocketAddress>> Resolve(const ContextPtr& ctx, const std::string& host,
                                                   const std::string& port) {
  // IP literals and numeric ports never block: answer them here.
  Lookup literal;
  literal.host = host;
  literal.port = port;
  literal.flags = AI_NUMERICHOST | AI_NUMERICSERV;
  run(literal);
  // An empty host is settled here even on failure, so it does not reach the lookup thread.
  if (literal.status == 0 || host.empty()) return finish(literal);

  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->port = port;
  auto done = WakeEvent::Create();
  if (!done) return errors::Fail(done.error());
  // Shared with the thread: if the caller gives up first, the thread still has a valid event to
  // signal and a valid Lookup to write to.
  auto done_event = std::make_shared<WakeEvent>(std::move(*done));
  // Detached: getaddrinfo cannot be interrupted, and the dial stops waiting
  // for it when its context ends. The lookup owns what it touches.
  auto started = Go([lookup, done_event] {
    // The result must be stored before the signal, because the caller reads it as soon as it
    // wakes.
    run(*lookup);
    done_event->Signal();
  });
  if (!started) return errors::Fail(errors::Wrap("lookup " + host, started.error()));
  auto waited = WaitSocket(done_event->waitable(), Readiness::kReadable, {ctx->event()}, ctx->deadline());
  if (!waited) return errors::Fail(waited.error());
  if (*waited != WaitResult::kReady) {
    // The context's own error takes precedence; without one, the wait ended because the deadline
    // passed.
    if (auto err = ctx->Err()) return errors::Fail(*err);
    return errors::Fail(errors::ErrTimeout);
  }
  return finish(*lookup);
}

}  // namespace platform
