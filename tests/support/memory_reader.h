// MemoryReader: a Reader over bytes held in memory, handing them out at most
// `chunk` bytes per read and then ending with `end` (end of stream unless told
// otherwise). For tests and fuzzing of the read paths.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/net/conn.h"

namespace testsupport {

class MemoryReader : public platform::Reader {
 public:
  explicit MemoryReader(std::string data, size_t chunk = SIZE_MAX, errors::Error end = errors::ErrEOF)
      : data_(std::move(data)), chunk_(std::max<size_t>(chunk, 1)), end_(std::move(end)) {}

  errors::Result<size_t> Read(std::span<std::byte> buf) override {
    if (pos_ == data_.size()) return errors::Fail(end_);
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  errors::Error end_;
  size_t pos_ = 0;
};

}  // namespace testsupport
