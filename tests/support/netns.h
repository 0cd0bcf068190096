// Network namespaces made for one test and removed with the object, so that
// a test's processes talk over addresses of their own and a test can cut
// their links. Namespaces left by a test process that died are removed when
// the next is made.
//
// NetnsPair: two network namespaces joined by a veth link. "a" holds kAddressA and "b" kAddressB (a /30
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
  bool ip(const std::vector<std::string>& args, std::string* err = nullptr) const;

  const std::string ip_;  // path of the ip command
  const std::string a_, b_;
  const std::string link_a_, link_b_;
};

// NetnsLan: n namespaces on one Ethernet segment. Namespace i holds
// Address(i) in 10.214.0.0/24, with its loopback up; the bridge that joins
// them sits in a namespace of its own.
class NetnsLan {
 public:
  // Null, with the reason in *why, where namespaces cannot be made here.
  static std::unique_ptr<NetnsLan> Make(size_t n, std::string* why);
  ~NetnsLan();
  NetnsLan(const NetnsLan&) = delete;
  NetnsLan& operator=(const NetnsLan&) = delete;

  static std::string Address(size_t i);
  // argv to run a program inside namespace i, as NetnsPair::In.
  std::vector<std::string> In(size_t i, std::vector<std::string> argv) const;
  // NetnsPair::RunIn in namespace i.
  bool RunIn(size_t i, const std::function<void()>& fn) const;

  // An nftables table in namespace i that drops, without an answer, every
  // packet between it and each of addresses, both ways; connections already
  // made stall as new ones do. Heal takes the table away.
  bool Cut(size_t i, const std::vector<std::string>& addresses);
  bool Heal(size_t i);

 private:
  NetnsLan(std::string ip, std::string tag);
  bool ip(const std::vector<std::string>& args, std::string* err = nullptr) const;

  const std::string ip_;
  const std::string tag_;  // begins every namespace's name
  std::vector<std::string> names_;
};

}  // namespace testsupport
