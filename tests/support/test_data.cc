/*
 * Computes test bytes from their position alone, and manages temporary directories whose files are
 * written through TempDir.
 */
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace testsupport {

std::string Pattern(size_t n, int seed) { return PatternAt(0, n, seed); }

std::string PatternAt(size_t offset, size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) {
    size_t i = offset + k;
    // The i / 4093 term breaks the 256-byte period of i * 131: with seed 0, offset 0 gives 0 but
    // offset 4096 gives 1.
    s[k] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7 + i / 4093) & 0xFF);
  }
  return s;
}

TempDir::TempDir(const std::string& prefix) {
  // A name nobody else has: the directory is made only when it did not exist.
  std::random_device random;
  // An existing name makes create_directory return false and another is tried; after 100 failures
  // path_ stays empty and the destructor removes nothing.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
  }
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string path = path_ + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closed before the check, since buffered text may fail only when flushed.
  out.close();
  EXPECT_TRUE(out.good()) << "cannot write " << path;
  return out.good() ? path : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
