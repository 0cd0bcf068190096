// Runs the whole read path over raw bytes: the entry point for fuzzing.
#pragma once

#include <cstddef>
#include <string_view>

#include "errors/error.h"

namespace testsupport {

// Reads messages from data, delivered in reads of at most `chunk` bytes, until
// the first error, which it returns (errors::ErrEOF for a clean end). `count`
// receives the number of messages read.
errors::Error ReadStream(std::string_view data, size_t chunk, size_t& count);

}  // namespace testsupport
