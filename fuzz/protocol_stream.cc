// The protocol read path: line framing in the buffered reader and the decoder,
// over the rest of the input delivered in reads of a size chosen by the first
// byte. How the bytes are cut into reads must not change what is read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "support/read_stream.h"

namespace {

// Read sizes around the reader's 4096-byte buffer and the line limit, which
// small sizes do not reach.
constexpr std::array<size_t, 16> kLargeChunks = {255,  256,  511,  512,  1023, 1024, 2047, 2048,
                                                 4095, 4096, 4097, 4098, 8191, 8192, 8193, SIZE_MAX};

size_t chunkSize(uint8_t b) { return b < 160 ? size_t{b} + 1 : kLargeChunks[b % kLargeChunks.size()]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t count = 0, whole_count = 0;
  errors::Error end = testsupport::ReadStream(stream, chunkSize(data[0]), count);
  errors::Error whole_end = testsupport::ReadStream(stream, SIZE_MAX, whole_count);
  fuzz::Check(count == whole_count, "the message count depends on the read size");
  fuzz::Check(end.Text() == whole_end.Text(), "the final error depends on the read size");
  return 0;
}
