#include "support/etcd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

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
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    std::string candidate = (dir.empty() ? "." : dir) + "/etcd";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

int FreePort() {
  auto listener = platform::TcpListener::Listen("127.0.0.1:0");
  return listener ? (*listener)->port() : 0;
}

Etcd::Etcd() {
  std::string program = etcdProgram();
  if (program.empty()) {
    ADD_FAILURE() << "no etcd on PATH: scripts/setup.sh installs etcd-server";
    return;
  }
  std::string client = "http://127.0.0.1:" + std::to_string(FreePort());
  std::string peer = "http://127.0.0.1:" + std::to_string(FreePort());
  process_ = std::make_unique<Process>(std::vector<std::string>{
      program, "--name", "test", "--data-dir", dir_.path() + "/data", "--listen-client-urls", client,
      "--advertise-client-urls", client, "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
      "--initial-cluster", "test=" + peer, "--log-level", "error"});
  auto etcd = relay::EtcdClient::Create({client}, std::chrono::seconds(1));
  bool up = etcd && WaitFor([&] { return (*etcd)->Get("/up").has_value(); }, std::chrono::seconds(20));
  if (!up) {
    ADD_FAILURE() << "etcd did not start (scripts/setup.sh installs etcd-server): " << process_->err();
    return;
  }
  endpoint_ = client;
}

void Etcd::Pause() { process_->Signal(SIGSTOP); }
void Etcd::Resume() { process_->Signal(SIGCONT); }

}  // namespace testsupport
