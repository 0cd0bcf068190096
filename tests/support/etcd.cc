/*
 * Runs real etcd processes for a test. Both constructors choose the client and peer URLs and leave
 * the rest to startMembers, which starts one process per URL and waits until the cluster accepts a
 * write. They differ in two hooks: one rewrites each member's command, the other picks where the
 * client asking for an answer runs, so the same code serves loopback and network namespaces. After
 * that the members are driven by signals alone.
 */
#include "support/etcd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/net/tcp_listener.h"
#include "relay/etcd_client.h"
#include "support/wait.h"

namespace testsupport {

namespace {

// The etcd program on PATH, or "" without one.
std::string etcdProgram() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin";
  while (!rest.empty()) {
    std::string dir(rest.substr(0, rest.find(':')));
    // Drops the entry and its colon; the last entry has no colon, hence the min. For "/a:/b" the
    // first round removes 3 characters and the second the 2 that are left.
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    // An empty entry in PATH means the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/etcd";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

// Port 0 lets the system choose. The listener closes on return, which frees the port for the
// caller to use, and also for others; 0 means that listening failed.
int FreePort() {
  auto listener = platform::TcpListener::Listen("127.0.0.1:0");
  return listener ? (*listener)->port() : 0;
}

Etcd::Etcd(int members) {
  // The ports are free when picked, but another test may bind one before
  // etcd does: a cluster with a member that exited is made again on others.
  std::string why;
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    endpoints_.clear();
    std::vector<std::string> peers;
    for (int i = 0; i < members; ++i) {
      endpoints_.push_back(std::string("http://127.0.0.1:") + std::to_string(FreePort()));
      peers.push_back(std::string("http://127.0.0.1:") + std::to_string(FreePort()));
    }
    // Each attempt has its own data directories, such as 0m0 and then 1m0, so a new cluster does
    // not start on what a failed one left behind.
    ok_ = startMembers(
        dir_.path() + "/" + std::to_string(attempt), peers, [&](size_t, std::vector<std::string> argv) { return argv; },
        [](const std::function<void()>& fn) { fn(); }, &why);
  }
  if (!ok_) ADD_FAILURE() << "etcd did not start: " << why;
}

Etcd::Etcd(const NetnsLan& lan, const std::vector<size_t>& spots, size_t from) {
  std::vector<std::string> peers;
  for (size_t spot : spots) {
    endpoints_.push_back("http://" + NetnsLan::Address(spot) + ":2379");
    peers.push_back("http://" + NetnsLan::Address(spot) + ":2380");
  }
  std::string why;
  // Curl's sockets are made in the namespace of the thread that asks.
  ok_ = startMembers(
      dir_.path() + "/", peers, [&](size_t i, std::vector<std::string> argv) { return lan.In(spots[i], argv); },
      [&](const std::function<void()>& fn) { EXPECT_TRUE(lan.RunIn(from, fn)); }, &why);
  if (!ok_) ADD_FAILURE() << "etcd did not start: " << why;
}

bool Etcd::startMembers(const std::string& data, const std::vector<std::string>& peers, const Wrap& wrap,
                        const RunFrom& from, std::string* why) {
  std::string program = etcdProgram();
  if (program.empty()) {
    *why = "no etcd on PATH: scripts/setup.sh installs etcd-server";
    return false;
  }
  // Every member is given the same list of all members, as in "m0=URL0,m1=URL1". The names must
  // match those passed with --name below.
  std::string initial;
  for (size_t i = 0; i < peers.size(); ++i) {
    initial += (i > 0 ? "," : "") + std::string("m") + std::to_string(i) + "=" + peers[i];
  }
  members_.clear();
  for (size_t i = 0; i < peers.size(); ++i) {
    std::string name = std::string("m") + std::to_string(i);
    members_.push_back(std::make_unique<Process>(wrap(
        i, {program, "--name", name, "--data-dir", data + name, "--listen-client-urls", endpoints_[i],
            "--advertise-client-urls", endpoints_[i], "--listen-peer-urls", peers[i], "--initial-advertise-peer-urls",
            peers[i], "--initial-cluster", initial, "--initial-cluster-state", "new", "--log-level", "error"})));
  }
  bool up = false, exited = false;
  from([&] {
    auto etcd = relay::EtcdClient::Create(endpoints_, std::chrono::seconds(1));
    up = etcd && WaitFor(
                     [&] {
                       // A wait of zero only asks whether the member has exited. One exit ends the
                       // polling at once, as a cluster missing a member is not what the test asked
                       // for, even if the others could answer.
                       for (auto& m : members_) exited = exited || m->Wait(std::chrono::milliseconds(0)).has_value();
                       // etcd confirms a put only once a majority of the members has it, so a
                       // success shows that the cluster has a leader, not merely an open port.
                       return exited || (*etcd)->Put("/up", "1").has_value();
                     },
                     std::chrono::seconds(30));
  });
  *why = members_.front()->err();
  // The wait also succeeds when a member exits, so up alone does not mean that the cluster
  // answered.
  return up && !exited;
}

std::string Etcd::cluster() const {
  std::string out;
  for (const auto& e : endpoints_) out += (out.empty() ? "" : ",") + e;
  return out;
}

namespace {

// Whether the process has stopped (its state in /proc is T): a stop signal
// takes effect when the process is next scheduled, not when it is sent.
bool stopped(pid_t pid) {
  std::ifstream stat(std::string("/proc/") + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The line reads like "7 (etcd) T 1". The program's name may itself hold spaces and parentheses,
  // so the search is for the last one; the state stands two characters after it. A process that is
  // gone gives an empty text, and so false.
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T';
}

}  // namespace

void Etcd::Pause() {
  // All members are signalled before any is waited for, so that they stop at nearly the same time.
  for (auto& m : members_) m->Signal(SIGSTOP);
  for (auto& m : members_) {
    EXPECT_TRUE(WaitFor([&] { return stopped(m->pid()); })) << "etcd did not stop";
  }
}

void Etcd::Resume() {
  for (auto& m : members_) m->Signal(SIGCONT);
}

void Etcd::Kill(size_t i) {
  // SIGKILL gives the member no chance to close anything in order. The wait after it makes sure
  // that the process has ended when Kill returns; an index out of range throws.
  members_.at(i)->Signal(SIGKILL);
  (void)members_.at(i)->Wait();
}

}  // namespace testsupport
