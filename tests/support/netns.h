// NetnsPair: two network namespaces joined by a veth link, made for one test
// and removed with the object. "a" holds kAddressA and "b" kAddressB (a /30
// between them), each with its loopback up. Nothing is added to the test's own
// namespace, so no traffic of the test leaves the two.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class NetnsPair {
 public:
  static constexpr const char* kAddressA = "10.213.0.1";
  static constexpr const char* kAddressB = "10.213.0.2";

  // Null, with the reason in *why, where namespaces cannot be made here (not
  // root, no ip command, or the system refuses).
  static std::unique_ptr<NetnsPair> Make(std::string* why);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // argv to run a program inside namespace ns. The program is exec'd by the
  // ip command, so the process id of a Process made from it is the program's.
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) const;

  // With `on`, takes b's end of the link down: from then on packets between
  // the namespaces vanish without an answer in both directions, while every
  // address and connection stays as it was. Without, brings it up again.
  bool Blackhole(bool on);

  // Runs fn on a thread of its own inside namespace ns and waits for it;
  // sockets made there belong to ns and may be used from any thread after.
  // False when the namespace cannot be entered (fn has not run).
  static bool RunIn(const std::string& ns, const std::function<void()>& fn);

 private:
  NetnsPair(std::string ip, std::string a, std::string b);
  // Runs the ip command with args; false (and the command's output in *err)
  // unless it succeeds.
  bool ip(const std::vector<std::string>& args, std::string* err = nullptr) const;

  const std::string ip_;  // path of the ip command
  const std::string a_, b_;
  const std::string link_a_, link_b_;
};

}  // namespace testsupport
