/*
 * Gives a test a logger whose output goes to a temporary file, and reads that file back as text,
 * as lines or as the lines with a given message. Text opens the file anew on each call, so it sees
 * what has been written up to then; the other two readers build on it.
 */
#include "support/captured_log.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/format.h"

namespace testsupport {
namespace {

std::string freshPath() {
  static std::atomic<int> count{0};
  // The counter keeps two names made by one process apart even when the clock has not moved
  // between them.
  auto name = "korvale-log-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
              std::to_string(count++);
  return (std::filesystem::temp_directory_path() / name).string();
}

}  // namespace

// The logger writes to the file's descriptor; the test reads the file back
// by its name.
CapturedLog::CapturedLog(logging::Level threshold) : path_(freshPath()), file_(std::fopen(path_.c_str(), "w+b")) {
  logger = std::make_shared<logging::Logger>(threshold, fileno(file_));
}

CapturedLog::~CapturedLog() {
  std::fclose(file_);
  std::error_code ignored;
  // The overload that takes an error code reports a failed removal without throwing, as a
  // destructor must not throw.
  std::filesystem::remove(path_, ignored);
}

std::string CapturedLog::Text() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> CapturedLog::Lines() const {
  std::vector<std::string> lines;
  std::string text = Text();
  for (size_t start = 0; start < text.size();) {
    size_t lf = text.find('\n', start);
    // A last line without its LF still counts, and a final LF adds no empty line after it.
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
    // The value must end where the line or the field does, or else msg=open would also match
    // msg=opened.
    if (at != std::string::npos && (at + field.size() == line.size() || line[at + field.size()] == ' ')) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace testsupport
