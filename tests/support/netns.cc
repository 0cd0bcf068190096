#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/sys/fd.h"
#include "support/process.h"

namespace testsupport {
namespace {

std::string findIp() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

}  // namespace

NetnsPair::NetnsPair(std::string ip, std::string a, std::string b)
    : ip_(std::move(ip)),
      a_(std::move(a)),
      b_(std::move(b)),
      link_a_("kvfa" + std::to_string(::getpid())),
      link_b_("kvfb" + std::to_string(::getpid())) {}

std::unique_ptr<NetnsPair> NetnsPair::Make(std::string* why) {
  if (::geteuid() != 0) {
    *why = "network namespaces need root";
    return nullptr;
  }
  std::string ip = findIp();
  if (ip.empty()) {
    *why = "no ip command (package iproute2)";
    return nullptr;
  }
  std::string tag = std::to_string(::getpid());
  std::unique_ptr<NetnsPair> pair(new NetnsPair(ip, "korvale-fault-a-" + tag, "korvale-fault-b-" + tag));
  std::string err;
  // The first step tells whether namespaces may be made here at all; any
  // later failure is a failure of the set-up itself, reported the same way.
  if (!pair->ip({"netns", "add", pair->a_}, &err)) {
    *why = "cannot make a network namespace here: " + err;
    pair->ip({"netns", "del", pair->a_});
    return nullptr;
  }
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", pair->b_},
      {"link", "add", pair->link_a_, "netns", pair->a_, "type", "veth", "peer", "name", pair->link_b_, "netns",
       pair->b_},
      {"-n", pair->a_, "addr", "add", std::string(kAddressA) + "/30", "dev", pair->link_a_},
      {"-n", pair->b_, "addr", "add", std::string(kAddressB) + "/30", "dev", pair->link_b_},
      {"-n", pair->a_, "link", "set", "lo", "up"},
      {"-n", pair->b_, "link", "set", "lo", "up"},
      {"-n", pair->a_, "link", "set", pair->link_a_, "up"},
      {"-n", pair->b_, "link", "set", pair->link_b_, "up"},
  };
  for (const auto& step : steps) {
    if (!pair->ip(step, &err)) {
      *why = "setting up the namespaces failed: " + err;
      return nullptr;  // the destructor removes what was made
    }
  }
  return pair;
}

NetnsPair::~NetnsPair() {
  // Removing a namespace removes its end of the link, and with it the other.
  ip({"netns", "del", a_});
  ip({"netns", "del", b_});
}

std::vector<std::string> NetnsPair::In(const std::string& ns, std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {ip_, "netns", "exec", ns});
  return argv;
}

bool NetnsPair::Blackhole(bool on) { return ip({"-n", b_, "link", "set", link_b_, on ? "down" : "up"}); }

bool NetnsPair::RunIn(const std::string& ns, const std::function<void()>& fn) {
  platform::UniqueFd handle(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!handle.valid()) return false;
  bool entered = false;
  // A network namespace belongs to a thread: only this one moves.
  std::thread inside([&] {
    entered = ::setns(handle.get(), CLONE_NEWNET) == 0;
    if (entered) fn();
  });
  inside.join();
  return entered;
}

bool NetnsPair::ip(const std::vector<std::string>& args, std::string* err) const {
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), ip_);
  Process p(argv);
  auto status = p.Wait(std::chrono::seconds(10));
  if (status == 0) return true;
  if (err != nullptr) {
    std::string cmd;
    for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    *err = cmd + ": " + p.err() + p.out();
  }
  return false;
}

}  // namespace testsupport
