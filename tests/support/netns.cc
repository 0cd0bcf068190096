/*
 * Builds throwaway networks out of Linux network namespaces by running the ip command, one child
 * process per step. Both Make functions take the same path: find ip, check that namespaces are
 * possible, delete those of dead test processes, then run the set-up steps and stop at the first
 * failure. The object exists before the steps run, so its destructor clears away a half-built
 * network. The process id in the namespace names keeps test processes running side by side apart
 * and lets a later run recognise leftovers.
 */
#include "support/netns.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/sys/fd.h"
#include "support/process.h"

namespace testsupport {
namespace {

// Looks in fixed directories and not in PATH; the first executable hit wins, and "" means there
// was none.
std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return "";
}

// Runs the ip command with args; false (and the command's output in *err)
// unless it succeeds.
bool runIp(const std::string& ip, const std::vector<std::string>& args, std::string* err) {
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), ip);
  Process p(argv);
  auto status = p.Wait(std::chrono::seconds(10));
  // Wait gives nothing when the time is up, and nothing does not equal 0, so a hung command counts
  // as failed; p's destructor then kills it.
  if (status == 0) return true;
  if (err != nullptr) {
    std::string cmd;
    for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    *err = cmd + ": " + p.err() + p.out();
  }
  return false;
}

// Names are "korvale-<kind>-<pid>-...": those of processes gone (a test
// killed at its time limit) are removed.
void removeLeftOvers(const std::string& ip) {
  std::error_code ec;
  // Passing ec makes a missing /run/netns an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("korvale-")) continue;
    std::string rest = name.substr(8);  // "<kind>-<pid>-..."
    size_t dash = rest.find('-');
    // For "korvale-lan-77-hub", rest is "lan-77-hub" and atoi reads 77, stopping at the next dash.
    // A name without a number gives 0 and is skipped below.
    pid_t pid = dash == std::string::npos ? 0 : std::atoi(rest.c_str() + dash + 1);
    // Signal 0 only tests whether the process exists. ESRCH alone proves it gone; EPERM, for one,
    // means it runs under another user, so its namespace stays.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    runIp(ip, {"netns", "del", name}, nullptr);
  }
}

// Why namespaces cannot be made here, or "".
std::string cannotMakeNamespaces(const std::string& ip) {
  if (::geteuid() != 0) return "network namespaces need root";
  if (ip.empty()) return "no ip command (package iproute2)";
  return "";
}

}  // namespace

// The process id makes the link names unique while keeping them within the 15 characters Linux
// allows for an interface name.
NetnsPair::NetnsPair(std::string ip, std::string a, std::string b)
    : ip_(std::move(ip)),
      a_(std::move(a)),
      b_(std::move(b)),
      link_a_("kvfa" + std::to_string(::getpid())),
      link_b_("kvfb" + std::to_string(::getpid())) {}

std::unique_ptr<NetnsPair> NetnsPair::Make(std::string* why) {
  std::string ip = findProgram("ip");
  // Must come before removeLeftOvers, which would otherwise run commands with an empty program
  // path.
  if (*why = cannotMakeNamespaces(ip); !why->empty()) return nullptr;
  removeLeftOvers(ip);
  std::string tag = std::to_string(::getpid());
  std::unique_ptr<NetnsPair> pair(new NetnsPair(ip, "korvale-fault-" + tag + "-a", "korvale-fault-" + tag + "-b"));
  std::string err;
  // The first step tells whether namespaces may be made here at all; any
  // later failure is a failure of the set-up itself, reported the same way.
  if (!pair->ip({"netns", "add", pair->a_}, &err)) {
    *why = "cannot make a network namespace here: " + err;
    pair->ip({"netns", "del", pair->a_});
    return nullptr;
  }
  // Order matters: the link needs both namespaces, and the addresses need the link. Each end is
  // created directly inside its namespace, so neither passes through the test's own.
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

// For argv {"prog", "x"} this gives "ip netns exec ns prog x" as separate arguments, with ip as
// its full path, ready for Process.
std::vector<std::string> NetnsPair::In(const std::string& ns, std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {ip_, "netns", "exec", ns});
  return argv;
}

bool NetnsPair::Blackhole(bool on) { return ip({"-n", b_, "link", "set", link_b_, on ? "down" : "up"}); }

// Joining before the return lets fn use the caller's locals by reference and makes it sound to
// read entered without a lock. fn must not throw: an exception that leaves a thread ends the whole
// program.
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

bool NetnsPair::ip(const std::vector<std::string>& args, std::string* err) const { return runIp(ip_, args, err); }

NetnsLan::NetnsLan(std::string ip, std::string tag) : ip_(std::move(ip)), tag_(std::move(tag)) {}

std::unique_ptr<NetnsLan> NetnsLan::Make(size_t n, std::string* why) {
  std::string ip = findProgram("ip");
  if (*why = cannotMakeNamespaces(ip); !why->empty()) return nullptr;
  removeLeftOvers(ip);
  std::unique_ptr<NetnsLan> lan(new NetnsLan(ip, "korvale-lan-" + std::to_string(::getpid()) + "-"));
  const std::string hub = lan->tag_ + "hub";
  std::string err;
  // names_ is still empty here, so if this fails the destructor has nothing to delete.
  if (!lan->ip({"netns", "add", hub}, &err)) {
    *why = "cannot make a network namespace here: " + err;
    return nullptr;
  }
  lan->names_.push_back(hub);  // removed with the others
  std::vector<std::vector<std::string>> steps = {
      {"-n", hub, "link", "add", "lan", "type", "bridge"},
      {"-n", hub, "link", "set", "lan", "up"},
  };
  // Only extends the list; the commands run in the loop after it. The members can all call their
  // interface eth0 because each sits in its own namespace, while the ends gathered in the hub need
  // distinct names: port0, port1 and so on.
  for (size_t i = 0; i < n; ++i) {
    std::string ns = lan->tag_ + std::to_string(i), port = "port" + std::to_string(i);
    std::vector<std::vector<std::string>> more = {
        {"netns", "add", ns},
        {"link", "add", port, "netns", hub, "type", "veth", "peer", "name", "eth0", "netns", ns},
        {"-n", hub, "link", "set", port, "master", "lan", "up"},
        {"-n", ns, "addr", "add", Address(i) + "/24", "dev", "eth0"},
        {"-n", ns, "link", "set", "lo", "up"},
        {"-n", ns, "link", "set", "eth0", "up"},
    };
    steps.insert(steps.end(), more.begin(), more.end());
    // Inserting before the last element keeps names_[i] equal to namespace i: for n = 2 the
    // suffixes are 0, 1, hub. Names go in before their namespaces exist, which is fine because the
    // destructor ignores a delete that fails.
    lan->names_.insert(lan->names_.end() - 1, ns);  // the hub stays last
  }
  for (const auto& step : steps) {
    if (!lan->ip(step, &err)) {
      *why = "setting up the namespaces failed: " + err;
      return nullptr;
    }
  }
  return lan;
}

NetnsLan::~NetnsLan() {
  for (const auto& ns : names_) ip({"netns", "del", ns});
}

// Adds 1 because .0 is the network itself: i = 0 gives 10.214.0.1. The last host of a /24 is .254,
// so i can be at most 253.
std::string NetnsLan::Address(size_t i) { return "10.214.0." + std::to_string(i + 1); }

std::vector<std::string> NetnsLan::In(size_t i, std::vector<std::string> argv) const {
  // at() throws std::out_of_range beyond names_, but index n is still valid and means the hub.
  argv.insert(argv.begin(), {ip_, "netns", "exec", names_.at(i)});
  return argv;
}

bool NetnsLan::RunIn(size_t i, const std::function<void()>& fn) const { return NetnsPair::RunIn(names_.at(i), fn); }

// Each address gets two rules, one for packets leaving and one for packets arriving. The whole
// text goes to nft as one argument and is applied as one transaction, so a cut is not left half
// made. A second Cut before Heal adds its rules to the same table.
bool NetnsLan::Cut(size_t i, const std::vector<std::string>& addresses) {
  std::string nft = findProgram("nft");
  EXPECT_FALSE(nft.empty()) << "no nft command: scripts/setup.sh installs nftables";
  std::string rules =
      "add table inet korvale_cut; "
      "add chain inet korvale_cut out { type filter hook output priority 0; }; "
      "add chain inet korvale_cut in { type filter hook input priority 0; }; ";
  for (const auto& address : addresses) {
    rules += "add rule inet korvale_cut out ip daddr " + address + " drop; ";
    rules += "add rule inet korvale_cut in ip saddr " + address + " drop; ";
  }
  std::string err;
  bool done = !nft.empty() && ip({"netns", "exec", names_.at(i), nft, rules}, &err);
  EXPECT_TRUE(done) << err;
  return done;
}

// Deleting the table takes its chains and rules with it, whatever number of Cut calls filled it.
// Without an earlier Cut there is no table, so the command fails and the test records a failure.
bool NetnsLan::Heal(size_t i) {
  std::string err;
  bool done = ip({"netns", "exec", names_.at(i), findProgram("nft"), "delete table inet korvale_cut"}, &err);
  EXPECT_TRUE(done) << err;
  return done;
}

bool NetnsLan::ip(const std::vector<std::string>& args, std::string* err) const { return runIp(ip_, args, err); }

}  // namespace testsupport
