// Randomness: a fast generator for delays and choices, and the system's
// source for secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// A uniformly drawn integer in [0, bound); 0 when bound is not positive.
int64_t RandomBelow(int64_t bound);

// Fills out from the system's random source, as secrets need.
void FillRandom(std::span<unsigned char> out);

}  // namespace platform
