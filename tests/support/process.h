// Process: runs a program with its standard output and error captured, for
// tests that drive the built binary. Every wait is bounded; a process still
// running when the object goes is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Process {
 public:
  // env: variables to set (a value of nullopt removes the variable).
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {});
  ~Process();

  // Waits until standard output or error holds `text`; false after `bound`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(10));
  bool WaitForError(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Waits until standard output holds `text` at least `count` times.
  bool WaitForOutputCount(const std::string& text, int count,
                          std::chrono::milliseconds bound = std::chrono::seconds(10));
  void Signal(int sig);
  // The exit status (128 + signal when killed); nothing after `bound`.
  std::optional<int> Wait(std::chrono::milliseconds bound = std::chrono::seconds(20));

  std::string out() const;
  std::string err() const;
  // The process id, for looking at the running process in /proc; -1 when it
  // did not start.
  pid_t pid() const { return pid_; }

 private:
  bool waitFor(const std::string& stream, const std::string& text, std::chrono::milliseconds bound);
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;  // guards out_, err_
  std::condition_variable grew_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

// The first capture of the regular expression `re` in text, or "".
std::string FirstCapture(const std::string& text, const std::string& re);

// The public address (host:port, also beside a name) of the agent's n-th
// tunnel-online report (1-based),
// waiting up to `bound` for it; "" (and a test failure) without one.
std::string PublicAddress(Process& agent, int nth = 1, std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace testsupport
