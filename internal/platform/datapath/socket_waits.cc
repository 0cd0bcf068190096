#include "platform/datapath/socket_waits.h"

#include "errors/check.h"

namespace platform::datapath {

void SocketWaits::Add(std::unique_ptr<SocketWait> wait) {
  NativeSocket fd = wait->fd;
  auto* held = new Held{std::move(wait), Watch(fd, nullptr), std::nullopt};
  loop_.RunInLoop([this, held] { start(held); });
}

// Watches the wait's socket and its context, then takes its first step.
void SocketWaits::start(Held* held) {
  loop_.AssertInLoopThread();
  live_.insert(held);
  SocketWait& w = *held->wait;
  if (w.deadline != kNoDeadline) {
    held->timer = loop_.RunAt(w.deadline, [this, held] {
      held->timer.reset();
      finish(*held, errors::Fail(errors::ErrTimeout));
    });
  }
  if (w.ctx) watchContext(w.ctx);
  held->watch.SetOnReady([this, held](uint32_t ready) {
    if (!held->finished) runStep(*held, ready);
  });
  if (auto added = loop_.Add(held->watch); !added) {
    return finish(*held, errors::Fail(errors::Wrap("watch", added.error())));
  }
  if (w.ctx) {
    if (auto ended = w.ctx->Err()) return finish(*held, errors::Fail(*ended));
  }
  runStep(*held, 0);
}

void SocketWaits::runStep(Held& held, uint32_t ready) {
  if (auto result = held.wait->step(held.watch, ready)) finish(held, std::move(*result));
}

void SocketWaits::finish(Held& held, errors::Status status) {
  KORVALE_CHECK(!held.finished);
  held.finished = true;
  loop_.Remove(held.watch);
  if (held.timer) loop_.Cancel(*held.timer);
  SocketWait& w = *held.wait;
  if (w.ctx) unwatchContext(w.ctx);
  live_.erase(&held);
  if (finished_.empty()) loop_.QueueInLoop([this] { freeFinished(); });
  finished_.push_back(&held);
  // What the steps held goes before the caller hears: a caller that ends
  // the program next must not find a connection still being freed here.
  w.step = nullptr;
  w.done(std::move(status));
}

void SocketWaits::freeFinished() {
  for (Held* held : finished_) delete held;
  finished_.clear();
  retired_.clear();
}

void SocketWaits::watchContext(const ContextPtr& ctx) {
  if (ctx->event() == nullptr) return;  // it never ends
  auto [it, added] = contexts_.try_emplace(ctx.get(), ContextWatch{ctx, 0, nullptr});
  ++it->second.waits;
  if (!added) return;
  const Context* key = ctx.get();
  auto watch = std::make_unique<Watch>(ctx->event()->waitable(), [this, key](uint32_t) { contextEnded(key); });
  watch->BlockedOnRead();  // it is only ever waited on
  // Unwatched, the waits under it still end at their deadlines.
  if (loop_.Add(*watch)) it->second.watch = std::move(watch);
}

void SocketWaits::unwatchContext(const ContextPtr& ctx) {
  auto it = contexts_.find(ctx.get());
  if (it == contexts_.end() || --it->second.waits > 0) return;
  if (it->second.watch) {
    loop_.Remove(*it->second.watch);
    // Its own report may be what ends the last wait: freed after the turn.
    retired_.push_back(std::move(it->second.watch));
  }
  contexts_.erase(it);
}

// Ends every wait under a context that has ended, with its error.
void SocketWaits::contextEnded(const Context* ctx) {
  auto it = contexts_.find(ctx);
  if (it == contexts_.end()) return;  // its waits ended earlier in this turn
  std::optional<errors::Error> err = it->second.ctx->Err();
  if (!err) return;
  std::vector<Held*> under;
  for (Held* held : live_) {
    if (held->wait->ctx.get() == ctx) under.push_back(held);
  }
  for (Held* held : under) finish(*held, errors::Fail(*err));
}

}  // namespace platform::datapath
