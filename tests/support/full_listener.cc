/*
 * Builds a loopback TCP listener with no room for another connection: the constructor binds,
 * listens and then fills the queue with a connection of its own, held open until destruction.
 * Waiting counts the sockets stuck connecting to that port, read from the kernel's table.
 */
#include "support/full_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace testsupport {

FullListener::FullListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(listener_, 0), 0);
  // Binding to port 0 let the kernel pick a free port; this writes the choice back into addr,
  // which connect reuses below.
  EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port_ = ntohs(addr.sin_port);
  // One connection fills a queue of backlog 0; nobody accepts it.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len), 0);
}

FullListener::~FullListener() {
  ::close(filler_);
  ::close(listener_);
}

int FullListener::Waiting() const {
  std::ifstream tcp("/proc/net/tcp");
  char port[8];
  // The table shows ports as four hex digits, so 8080 is matched as ":1F90". The filler is already
  // connected and so is not counted.
  std::snprintf(port, sizeof port, "%04X", port_);
  std::string line;
  int n = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote.ends_with(std::string(":") + port) && state == "02") ++n;  // SYN_SENT
  }
  return n;
}

}  // namespace testsupport
