// Etcd: a real one-member etcd for a test, on loopback ports of its own and
// a data directory that goes with it.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"
#include "support/test_data.h"

namespace testsupport {

class Etcd {
 public:
  // Starts etcd and waits until it answers; check ok() (the test fails with
  // the reason when it did not).
  Etcd();
  bool ok() const { return !endpoint_.empty(); }
  // "http://127.0.0.1:PORT", for clients.
  const std::string& endpoint() const { return endpoint_; }
  // SIGSTOP and SIGCONT: a member that stops answering without closing.
  void Pause();
  void Resume();

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string endpoint_;
};

// A loopback port nothing listens on now.
int FreePort();

}  // namespace testsupport
