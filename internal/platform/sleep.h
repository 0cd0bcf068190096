// Waiting out a delay that a cancellation context can cut short.
#pragma once

#include "platform/context.h"

namespace platform {

// Waits until `delay` has passed or ctx ends; true when ctx ended first.
bool SleepFor(const ContextPtr& ctx, Duration delay);

// A uniformly drawn integer in [0, bound); 0 when bound is not positive.
int64_t RandomBelow(int64_t bound);

}  // namespace platform
