// Logger: structured log records, one line each on standard error. Safe to
// use from any thread; each record is written whole with one write.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"
#include "platform/time.h"

namespace logging {

inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;

struct Attr {
  std::string key;
  std::variant<std::string, errors::Error, platform::Duration> value;
};

class Logger {
 public:
  // Records below threshold are dropped. fd is where lines go.
  explicit Logger(int threshold = kInfo, int fd = 2) : threshold_(threshold), fd_(fd) {}

  void Log(int level, std::string_view msg, const std::vector<Attr>& attrs = {});
  bool Enabled(int level) const { return level >= threshold_; }

 private:
  const int threshold_;
  const int fd_;
  std::mutex write_mu_;  // keeps lines whole
};

// The process-wide default logger: INFO to standard error until replaced.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);

}  // namespace logging
