#include "platform/task/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket/wake_event.h"
#include "platform/sys/fd.h"
#include "platform/task/tasks.h"

namespace platform {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// A signalfd read by a task of its own, stopped through a wake event.
struct StopSignals::Watch {
  Watch(UniqueFd signals, WakeEvent stop) : signal_fd(std::move(signals)), stop(std::move(stop)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    stop.Signal();
    watcher.Wait();
  }
  void run(const ContextPtr& ctx, const ContextPtr& second);

  UniqueFd signal_fd;
  WakeEvent stop;
  TaskGroup watcher;
};

errors::Result<std::unique_ptr<StopSignals>> StopSignals::Register() {
  auto ctx = Context::WithCancel(Context::Background());
  if (!ctx) return errors::Fail(ctx.error());
  auto second = Context::WithCancel(Context::Background());
  if (!second) return errors::Fail(second.error());
  auto stop = WakeEvent::Create();
  if (!stop) return errors::Fail(stop.error());
  sigset_t set = stopSet();
  // Blocked here, on the main thread, the signals stay blocked in every thread
  // started from now on, so only the signalfd sees them.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return errors::Fail(errors::FromErrno("sigmask", err));
  }
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.valid()) {
    int err = errno;
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return errors::Fail(errors::FromErrno("signalfd", err));
  }
  std::unique_ptr<StopSignals> s(new StopSignals(*ctx, *second));
  s->watch_ = std::make_unique<Watch>(std::move(fd), std::move(*stop));
  // The destructor stops the watcher and waits for it, before the signals
  // are unblocked again.
  Watch* watch = s->watch_.get();
  auto started = watch->watcher.Go([watch, ctx = *ctx, second = *second] { watch->run(ctx, second); });
  if (!started) return errors::Fail(started.error());
  return s;
}

void StopSignals::Watch::run(const ContextPtr& ctx, const ContextPtr& second) {
  pollfd fds[2] = {{signal_fd.get(), POLLIN, 0}, {stop.waitable(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    // Every signal is read, so later ones have no effect of their own: the
    // first ends the context, the second the second context.
    while (::read(signal_fd.get(), &info, sizeof info) == sizeof info) {
      if (ctx->Done()) second->Cancel();
      ctx->Cancel();
    }
  }
}

StopSignals::StopSignals(ContextPtr ctx, ContextPtr second) : ctx_(std::move(ctx)), second_(std::move(second)) {}

StopSignals::~StopSignals() {
  watch_.reset();
  ctx_->Cancel();
  second_->Cancel();
  sigset_t set = stopSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace platform
