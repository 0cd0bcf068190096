#include "platform/task/tasks.h"

#include <system_error>
#include <thread>
#include <utility>

namespace platform {

errors::Status Go(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return errors::Fail(errors::FromErrno("start thread", e.code().value()));
  }
  return {};
}

errors::Status TaskGroup::Go(std::function<void()> fn) {
  running_.Add();
  auto started = platform::Go([this, fn = std::move(fn)]() mutable {
    // What the task holds goes before Wait can return: its owner may free
    // what those captures refer to the moment it does.
    std::exchange(fn, nullptr)();
    running_.Done();
  });
  if (!started) running_.Done();
  return started;
}

}  // namespace platform
