#include "support/test_data.h"

#include <stdlib.h>

#include <filesystem>

namespace testsupport {

std::string Pattern(size_t n, int seed) { return PatternAt(0, n, seed); }

std::string PatternAt(size_t offset, size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) {
    size_t i = offset + k;
    s[k] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7 + i / 4093) & 0xFF);
  }
  return s;
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
