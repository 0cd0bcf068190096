/*
 * Starts a child with posix_spawn and collects its output over two pipes. One thread per pipe
 * appends to out_ or err_ under mu_ and wakes grew_, on which the output waits sleep. Wait polls
 * for the exit, stores the status and joins both threads, so out and err are complete once it has
 * returned a status. pid_ and status_ have no lock, so Wait and Signal should be called from one
 * thread.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

extern char** environ;

namespace testsupport {

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of spawned programs; the dup2 actions below make
  // copies 1 and 2 without that flag. A write end held by some other child would delay end of file
  // for the readers.
  if (::pipe2(out_pipe, O_CLOEXEC) < 0 || ::pipe2(err_pipe, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    // Variables named in env are left out here and added below only if they have a value, which is
    // how nullopt removes one.
    if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
  }
  for (const auto& [key, value] : env) {
    if (value) vars.push_back(key + "=" + *value);
  }
  std::vector<char*> argp, envp;
  // Both arrays point into the strings of argv and vars, so those must not change until
  // posix_spawn returns.
  for (const std::string& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Signals blocked or ignored here must not leak into the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // There is no PATH search, so argv[0] must be a path. The error comes back as the return value,
  // and pid_ is unspecified after a failure, hence the reset.
  if (int rc = posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data()); rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << " failed: " << rc;
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Runs until end of file, which needs the parent's write ends closed as well, as was done just
  // above; after a failed spawn it therefore ends at once. The lock is taken after read returns,
  // so a silent child does not block out() or err().
  auto reader = [this](int fd, std::string Process::*sink) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      (this->*sink).append(buf, static_cast<size_t>(n));
      grew_.notify_all();
    }
    ::close(fd);
  };
  out_reader_ = std::thread(reader, out_pipe[0], &Process::out_);
  err_reader_ = std::thread(reader, err_pipe[0], &Process::err_);
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // The readers use this object's members, so they must end before it goes. These joins also cover
  // a failed spawn, where Wait was not called.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Searches everything captured since the start, so text that arrived before the call succeeds at
// once.
bool Process::waitFor(const std::string& stream, const std::string& text, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return grew_.wait_for(lock, bound, [&] { return (stream == "out" ? out_ : err_).find(text) != std::string::npos; });
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds bound) {
  return waitFor("out", text, bound);
}
bool Process::WaitForError(const std::string& text, std::chrono::milliseconds bound) {
  return waitFor("err", text, bound);
}

bool Process::WaitForOutputCount(const std::string& text, int count, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return grew_.wait_for(lock, bound, [&] {
    int found = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". text must not be empty, since the
    // search moves on by its length.
    for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + text.size())) ++found;
    return found >= count;
  });
}

void Process::Signal(int sig) {
  // Without the check, a pid_ of -1 would make kill signal every process it is allowed to.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds bound) {
  // A child can be reaped only once, so the status is kept for later calls.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // A child killed by signal 9 gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      // The pipes close with the process: collect everything it wrote.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    ::poll(nullptr, 0, 5);
  }
}

std::string Process::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string FirstCapture(const std::string& text, const std::string& re) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(re)) ? m[1].str() : "";
}

std::string PublicAddress(Process& agent, int nth, std::chrono::milliseconds bound) {
  EXPECT_TRUE(agent.WaitForOutputCount("players at once", nth, bound)) << agent.out() << agent.err();
  // The regex iterators point into this string, so it must be a named copy that outlives the loop.
  std::string out = agent.out();
  // With a name the line reads "NAME:PORT (or HOST:PORT) ->": the public address is the one in brackets.
  std::regex line("Tunnel online: (?:\\S+ \\(or )?([^ )]+)\\)? ->");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1].str());
  }
  // nth counts from 1, so the second report is found[1]. The wait above counts a different phrase
  // and does not stop the function when it fails, so the size is checked here.
  return static_cast<int>(found.size()) >= nth ? found[nth - 1] : "";
}

}  // namespace testsupport
