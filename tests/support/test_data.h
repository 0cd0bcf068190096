// Small helpers for test data: byte patterns and private temporary directories.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// n bytes that differ with seed and do not repeat at short periods, so that a
// lost, doubled or reordered chunk shows up in a comparison.
std::string Pattern(size_t n, int seed = 0);
// The n bytes of that pattern that start at `offset`, for endless streams.
std::string PatternAt(size_t offset, size_t n, int seed = 0);

// A new directory under the system's temporary directory, removed with all it
// holds when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korvale-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes text to the file name in the directory: its path, or "" (and a
  // test failure) when it cannot be written.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace testsupport
