#include "logging/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace logging {
namespace {

const char* levelName(int level) {
  if (level >= kError) return "ERROR";
  if (level >= kWarn) return "WARN";
  if (level >= kInfo) return "INFO";
  return "DEBUG";
}

// Bare when safe, else double-quoted with C-style escapes.
void appendValue(std::string& out, std::string_view s) {
  bool bare = !s.empty();
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x7F) bare = false;
  }
  if (bare) {
    out += s;
    return;
  }
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string durationText(platform::Duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%gs", std::chrono::duration<double>(d).count());
  return text;
}

std::string timeText() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm utc;
  gmtime_r(&secs, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::mutex default_mu;  // guards default_logger
std::shared_ptr<Logger> default_logger;

}  // namespace

void Logger::Log(int level, std::string_view msg, const std::vector<Attr>& attrs) {
  if (!Enabled(level)) return;
  std::string line = "time=" + timeText() + " level=" + levelName(level) + " msg=";
  appendValue(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    if (auto* s = std::get_if<std::string>(&a.value)) appendValue(line, *s);
    if (auto* e = std::get_if<errors::Error>(&a.value)) appendValue(line, e->Text());
    if (auto* d = std::get_if<platform::Duration>(&a.value)) appendValue(line, durationText(*d));
  }
  line += '\n';
  std::lock_guard lock(write_mu_);
  [[maybe_unused]] auto n = ::write(fd_, line.data(), line.size());
}

std::shared_ptr<Logger> Default() {
  std::lock_guard lock(default_mu);
  if (!default_logger) default_logger = std::make_shared<Logger>();
  return default_logger;
}

void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(default_mu);
  default_logger = std::move(logger);
}

}  // namespace logging
