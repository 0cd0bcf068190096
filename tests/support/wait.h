// Waiting for a condition with a bound, for state that has no event to wait on.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
