// Logger: structured log records, one line each, written whole with one write
// while the logger's mutex is held. Safe to use from any thread.
//
// Line form: time=RFC3339-local-ms level=LEVEL msg=MESSAGE key=value...
// Texts are bare unless they need quotes (see format.h).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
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

// A level text such as "warn", "INFO-4" or "error+100": a name in any case and
// an optional signed decimal offset. Nothing for anything else.
std::optional<int> ParseLevel(std::string_view text);

class Logger {
 public:
  // Records below threshold are dropped before they are formatted. Lines go to fd.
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
