// Etcd: a real etcd for a test (one member, or a cluster of several), on
// loopback ports of its own or in network namespaces of the test, with data
// directories that go with it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/process.h"
#include "support/test_data.h"

namespace testsupport {

class Etcd {
 public:
  // Starts the members and waits until the cluster answers; check ok() (the
  // test fails with the reason when it did not).
  explicit Etcd(int members = 1);
  // One member in each of lan's namespaces spots, at its address's ports
  // 2379 (clients) and 2380 (peers); asked whether it answers from
  // namespace `from`.
  Etcd(const NetnsLan& lan, const std::vector<size_t>& spots, size_t from);
  bool ok() const { return ok_; }
  // "http://127.0.0.1:PORT" of the first member, and of each, for clients.
  const std::string& endpoint() const { return endpoints_.front(); }
  const std::vector<std::string>& endpoints() const { return endpoints_; }
  // All members' endpoints, comma-separated, as --cluster takes them.
  std::string cluster() const;
  // SIGSTOP and SIGCONT to every member: a cluster that stops answering
  // without closing.
  void Pause();
  void Resume();
  // Kills member i outright.
  void Kill(size_t i);

 private:
  using Wrap = std::function<std::vector<std::string>(size_t member, std::vector<std::string> argv)>;
  using RunFrom = std::function<void(const std::function<void()>& fn)>;
  // Starts one member per endpoint (endpoints_ and peers), each command put
  // through wrap, and waits until a client run through from gets an answer;
  // false, with a member's errors in *why, when one exits first.
  bool startMembers(const std::string& data, const std::vector<std::string>& peers, const Wrap& wrap,
                    const RunFrom& from, std::string* why);

  TempDir dir_;
  std::vector<std::unique_ptr<Process>> members_;
  std::vector<std::string> endpoints_;
  bool ok_ = false;
};

// A loopback port nothing listens on now.
int FreePort();

}  // namespace testsupport
