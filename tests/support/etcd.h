// Etcd: a real etcd for a test (one member, or a cluster of several), on
// loopback ports of its own and data directories that go with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_data.h"

namespace testsupport {

class Etcd {
 public:
  // Starts the members and waits until the cluster answers; check ok() (the
  // test fails with the reason when it did not).
  explicit Etcd(int members = 1);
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
  TempDir dir_;
  std::vector<std::unique_ptr<Process>> members_;
  std::vector<std::string> endpoints_;
  bool ok_ = false;
};

// A loopback port nothing listens on now.
int FreePort();

}  // namespace testsupport
