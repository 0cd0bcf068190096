// CapturedLog: a Logger writing into a temporary file that tests read back.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace testsupport {

class CapturedLog {
 public:
  explicit CapturedLog(logging::Level threshold = logging::kDebug);
  ~CapturedLog();
  std::shared_ptr<logging::Logger> logger;
  std::string Text() const;
  std::vector<std::string> Lines() const;
  // Lines whose msg is exactly `msg` (bare or quoted).
  std::vector<std::string> WithMessage(const std::string& msg) const;

 private:
  std::string path_;
  std::FILE* file_;
};

}  // namespace testsupport
