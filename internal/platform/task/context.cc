#include "platform/task/context.h"

#include "platform/task/tasks.h"

namespace platform {

struct Registration::Entry {
  uint64_t id = 0;
  std::function<void()> fn;
  // Who gets the callback first: 0 pending, then started or stopped for good.
  enum : int { kPending, kStarted, kStopped };
  std::atomic<int> state{kPending};
  // Internal links (a child following its parent) run inline, not on a thread.
  bool inline_call = false;
};

bool Registration::Stop() {
  if (!entry_) return false;
  int expected = Entry::kPending;
  bool stopped = entry_->state.compare_exchange_strong(expected, Entry::kStopped);
  if (auto ctx = ctx_.lock()) ctx->remove(entry_->id);
  return stopped;
}

namespace {

void start(const std::shared_ptr<Registration::Entry>& entry) {
  int expected = Registration::Entry::kPending;
  if (!entry->state.compare_exchange_strong(expected, Registration::Entry::kStarted)) return;
  if (entry->inline_call) {
    entry->fn();
    return;
  }
  // Detached: a callback may outlive the context that started it (it holds
  // what it needs), and nothing waits for it but its own Registration.
  if (!Go([entry] { entry->fn(); })) entry->fn();  // no thread to be had: here is better than never
}

}  // namespace

Context::Context(ContextPtr parent, std::optional<WakeEvent> event, Deadline deadline)
    : parent_(std::move(parent)), event_(std::move(event)), deadline_(deadline) {}

Context::~Context() {
  if (timer_ != 0) TimerQueue::Instance().Cancel(timer_);
  if (parent_ && parent_link_ != 0) parent_->remove(parent_link_);
}

ContextPtr Context::Background() {
  static ContextPtr background(new Context(nullptr, std::nullopt, kNoDeadline));
  return background;
}

errors::Result<ContextPtr> Context::derive(const ContextPtr& parent, Deadline deadline) {
  auto event = WakeEvent::Create();
  if (!event) return errors::Fail(event.error());
  deadline = std::min(deadline, parent->deadline());
  ContextPtr ctx(new Context(parent, std::move(*event), deadline));
  std::weak_ptr<Context> weak = ctx;
  if (parent->event() != nullptr) {
    // Follow the parent synchronously, so a child never outlives its parent's end.
    auto entry = std::make_shared<Registration::Entry>();
    entry->inline_call = true;
    entry->fn = [weak, parent = std::weak_ptr<Context>(parent)] {
      auto child = weak.lock();
      auto p = parent.lock();
      if (child && p) {
        if (auto err = p->Err()) child->end(*err);
      }
    };
    std::unique_lock lock(parent->mu_);
    if (parent->err_) {
      auto err = *parent->err_;
      lock.unlock();
      ctx->end(err);
      return ctx;
    }
    entry->id = parent->next_id_++;
    parent->callbacks_.emplace(entry->id, entry);
    ctx->parent_link_ = entry->id;
  }
  if (deadline != kNoDeadline) {
    ctx->timer_ = TimerQueue::Instance().Schedule(deadline, [weak] {
      if (auto c = weak.lock()) c->end(errors::ErrTimeout);
    });
  }
  return ctx;
}

errors::Result<ContextPtr> Context::WithCancel(const ContextPtr& parent) { return derive(parent, kNoDeadline); }

errors::Result<ContextPtr> Context::WithTimeout(const ContextPtr& parent, Duration limit) {
  return derive(parent, After(limit));
}

void Context::Cancel() { end(errors::ErrCanceled); }

bool Context::Done() const { return done_.load(std::memory_order_acquire); }

std::optional<errors::Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::end(const errors::Error& err) {
  std::map<uint64_t, std::shared_ptr<Registration::Entry>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_ || !event_) return;
    err_ = err;
    callbacks.swap(callbacks_);
    done_.store(true, std::memory_order_release);
  }
  event_->Signal();
  for (auto& [id, entry] : callbacks) start(entry);
}

Registration Context::OnDone(std::function<void()> fn) {
  auto entry = std::make_shared<Registration::Entry>();
  entry->fn = std::move(fn);
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      if (event_) {  // a context that can never end keeps no callbacks
        entry->id = next_id_++;
        callbacks_.emplace(entry->id, entry);
      }
      return Registration(weak_from_this(), entry);
    }
  }
  start(entry);
  return Registration(weak_from_this(), entry);
}

void Context::remove(uint64_t callback_id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(callback_id);
}

}  // namespace platform
