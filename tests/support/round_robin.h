// RoundRobin: a stand-in for the load balancer in front of a relay fleet:
// each connection it accepts goes to the next backend in turn, its bytes
// copied both ways (a thread each) until both ends close.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tcp_listener.h"

namespace testsupport {

class RoundRobin {
 public:
  explicit RoundRobin(std::vector<std::string> backends);
  RoundRobin(const RoundRobin&) = delete;
  RoundRobin& operator=(const RoundRobin&) = delete;
  // Closes the listener and every connection, and joins the threads.
  ~RoundRobin();

  const std::string& address() const { return listener_->address(); }
  // Connections sent to backend i so far.
  int sentTo(size_t i);

 private:
  void acceptAll();

  const std::vector<std::string> backends_;
  std::unique_ptr<platform::TcpListener> listener_;
  std::mutex mu_;  // guards conns_ and threads_
  std::vector<std::shared_ptr<platform::TcpConn>> conns_;
  std::vector<std::thread> threads_;
  std::vector<int> sent_;
  std::thread acceptor_;
};

}  // namespace testsupport
