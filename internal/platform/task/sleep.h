// Waiting out a delay that a cancellation context can cut short.
#pragma once

#include "platform/task/context.h"

namespace platform {

// Waits until `delay` has passed or ctx ends; true when ctx ended first.
bool SleepFor(const ContextPtr& ctx, Duration delay);

}  // namespace platform
