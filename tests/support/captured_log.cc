#include "support/captured_log.h"

#include <unistd.h>

#include "logging/format.h"

namespace testsupport {

CapturedLog::CapturedLog(logging::Level threshold) : file_(std::tmpfile()) {
  logger = std::make_shared<logging::Logger>(threshold, fileno(file_));
}

CapturedLog::~CapturedLog() { std::fclose(file_); }

std::string CapturedLog::Text() const {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fileno(file_), buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

std::vector<std::string> CapturedLog::Lines() const {
  std::vector<std::string> lines;
  std::string text = Text();
  for (size_t start = 0; start < text.size();) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> CapturedLog::WithMessage(const std::string& msg) const {
  std::string field;
  logging::AppendValue(field, msg);
  field = " msg=" + field;
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    size_t at = line.find(field);
    if (at != std::string::npos && (at + field.size() == line.size() || line[at + field.size()] == ' ')) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace testsupport
