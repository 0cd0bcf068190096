/*
 * Formats each record into one complete line and sends it either straight to the descriptor under
 * a mutex or to a LineQueue. Log drops records below the threshold first, so they cost no
 * formatting. The journal prefix is decided once, when the logger is constructed. ParseLevel turns
 * user text into a threshold, and a separate mutex guards the process-wide default logger.
 */
#include "logging/logger.h"

#include <chrono>

#include "logging/format.h"
#include "logging/line_queue.h"
#include "platform/clock/local_time.h"
#include "platform/sys/output.h"
#include "text/utf8.h"

namespace logging {
namespace {

// Levels between the named ones take the name below them: 5 reads WARN and -1 reads DEBUG.
const char* levelName(Level level) {
  if (level >= kError) return "ERROR";
  if (level >= kWarn) return "WARN";
  if (level >= kInfo) return "INFO";
  return "DEBUG";
}

std::string nowText() { return TimeText(platform::ToLocalTime(std::chrono::system_clock::now())); }

std::string formatLine(bool priority_prefix, Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  std::string line = priority_prefix ? PriorityPrefix(level) : std::string();
  line += "time=" + nowText() + " level=" + levelName(level) + " msg=";
  AppendValue(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    // The variant holds exactly one alternative, so just one of these three tests succeeds.
    if (auto* s = std::get_if<std::string>(&a.value)) AppendValue(line, *s);
    if (auto* e = std::get_if<errors::Error>(&a.value)) AppendValue(line, e->Text());
    if (auto* d = std::get_if<platform::Duration>(&a.value)) AppendValue(line, DurationText(*d));
  }
  line += '\n';
  return line;
}

std::mutex default_mu;  // guards default_logger
std::shared_ptr<Logger> default_logger;

}  // namespace

std::optional<Level> ParseLevel(std::string_view text) {
  // For "INFO-4" the sign is at 4, the name is "INFO" and the digits are "4", giving threshold -4,
  // the same as DEBUG. Without a sign, npos makes substr take the whole text.
  size_t sign = text.find_first_of("+-");
  std::string name = text::ToUpper(text.substr(0, sign));
  Level level = kInfo;
  if (name == "DEBUG") level = kDebug;
  else if (name == "INFO") level = kInfo;
  else if (name == "WARN") level = kWarn;
  else if (name == "ERROR") level = kError;
  else return std::nullopt;
  if (sign == std::string_view::npos) return level;
  bool negative = text[sign] == '-';
  std::string_view digits = text.substr(sign + 1);
  if (digits.empty()) return std::nullopt;
  // The offset is accumulated with the sign already applied, so that the most
  // negative one fits; any number of leading zeros is fine.
  Level offset = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    Level digit = c - '0';
    // Both steps are checked because the text may hold more digits than 64 bits can carry;
    // overflow rejects the level instead of wrapping to a wrong threshold.
    if (__builtin_mul_overflow(offset, 10, &offset) ||
        __builtin_add_overflow(offset, negative ? -digit : digit, &offset)) {
      return std::nullopt;
    }
  }
  Level threshold = kInfo;
  // The sum can overflow even when the offset fits, for example when a large positive offset is
  // added to ERROR's 8.
  if (__builtin_add_overflow(level, offset, &threshold)) return std::nullopt;
  return threshold;
}

Logger::Logger(Level threshold, int fd, Writes writes)
    : threshold_(threshold), fd_(fd), priority_prefix_(platform::IsJournalStream(fd)) {
  if (writes == Writes::kQueued) {
    // The writer may outlive the logger: the lambda holds nothing of it.
    queue_ = std::make_unique<LineQueue>(fd, kQueuedLogBytes, [prefix = priority_prefix_](uint64_t dropped) {
      return formatLine(prefix, kWarn, "log lines dropped", {{"count", std::to_string(dropped)}});
    });
  }
}

Logger::~Logger() = default;

// A direct logger has no queue and nothing pending, so it reports success at once.
bool Logger::Flush(platform::Duration limit) { return !queue_ || queue_->Flush(limit); }

std::string PriorityPrefix(Level level) {
  if (level >= kError) return "<3>";
  if (level >= kWarn) return "<4>";
  if (level >= kInfo) return "<6>";
  return "<7>";
}

std::string PriorityPrefixFor(int fd, Level level) {
  return platform::IsJournalStream(fd) ? PriorityPrefix(level) : std::string();
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  if (!Enabled(level)) return;
  // Formatted before the mutex or the queue is reached, so a slow format holds nobody up; lines
  // from different threads may therefore appear slightly out of time order.
  std::string line = formatLine(priority_prefix_, level, msg, attrs);
  if (queue_) return queue_->Push(std::move(line));
  std::lock_guard lock(write_mu_);
  platform::WriteAll(fd_, line);
}

std::shared_ptr<Logger> Default() {
  std::lock_guard lock(default_mu);
  // Made on first use, and again if SetDefault was given null. Callers receive shared ownership,
  // so a logger they hold survives being replaced.
  if (!default_logger) default_logger = std::make_shared<Logger>();
  return default_logger;
}

void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(default_mu);
  default_logger = std::move(logger);
}

}  // namespace logging
