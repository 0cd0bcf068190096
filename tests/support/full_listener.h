// A listening socket whose accept queue is full and never drains: a connect
// to it gets no answer, so it waits until its time limit. Linux only (a full
// queue drops new connections there; Windows refuses them).
#pragma once

#include <string>

namespace testsupport {

class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections to it still waiting for an answer.
  int Waiting() const;

 private:
  int listener_ = -1, filler_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
