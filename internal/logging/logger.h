// Logger: structured log records, one line each, written whole with one write
// while the logger's mutex is held, or handed to a writer thread of its own
// (kQueued) so that no caller waits for the reader. Safe to use from any
// thread.
//
// Line form: time=RFC3339-local-ms level=LEVEL msg=MESSAGE key=value...
// Texts are bare unless they need quotes (see format.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"
#include "platform/clock/time.h"

namespace logging {

// A level, or a threshold: a record is written when its level is at least
// the logger's threshold.
using Level = int64_t;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 4;
inline constexpr Level kError = 8;

struct Attr {
  std::string key;
  std::variant<std::string, errors::Error, platform::Duration> value;
};

// A level text such as "warn", "INFO-4" or "error+100": a name in any case
// (Unicode's simple upper-case mapping) and an optional signed decimal offset.
// Nothing for anything else, or for a threshold beyond 64 bits.
std::optional<Level> ParseLevel(std::string_view text);

class LineQueue;

// How a logger's lines reach its descriptor: written by the caller, or
// queued (at most kQueuedLogBytes; what does not fit is dropped, and a
// later line says how many were).
enum class Writes { kDirect, kQueued };
inline constexpr size_t kQueuedLogBytes = 1 << 20;

class Logger {
 public:
  // Records below threshold are dropped before they are formatted. Lines go
  // to fd; where fd is the journal's stream each opens with
  // PriorityPrefix(its level).
  explicit Logger(Level threshold = kInfo, int fd = 2, Writes writes = Writes::kDirect);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs = {});
  bool Enabled(Level level) const { return level >= threshold_; }
  // Waits, at most limit, until queued lines are written; false when some
  // are left. Call before the process exits.
  bool Flush(platform::Duration limit);

 private:
  const Level threshold_;
  const int fd_;
  const bool priority_prefix_;
  std::mutex write_mu_;               // keeps lines whole
  std::unique_ptr<LineQueue> queue_;  // kQueued's
};

// The syslog priority of a level as the journal reads it at the start of a
// line (sd-daemon(3)): "<3>" ERROR, "<4>" WARN, "<6>" INFO, "<7>" DEBUG. The
// journal takes it off, so the line it keeps is the line without it.
std::string PriorityPrefix(Level level);

// What a line written straight to fd, outside a logger (a final error
// line), opens with: PriorityPrefix(level) where fd is the journal's stream,
// else nothing.
std::string PriorityPrefixFor(int fd, Level level);

// The process-wide default logger: INFO to standard error until replaced.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);

}  // namespace logging
