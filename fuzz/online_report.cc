// The tunnel-online report over any welcome and option texts. The input holds
// three integers (public port, name port, players at once; 8 bytes each, as
// far as the input reaches) and then, split on NUL bytes: public host, public
// name, name status, local address and requested name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "logging/format.h"
#include "platform/net/address.h"
#include "protocol/vocabulary.h"
#include "report.h"

namespace {

int64_t takeInteger(std::string_view& input) {
  uint64_t v = 0;
  size_t n = std::min(sizeof v, input.size());
  std::memcpy(&v, input.data(), n);
  input.remove_prefix(n);
  return static_cast<int64_t>(v);
}

std::vector<std::string> texts(std::string_view input, size_t count) {
  std::vector<std::string> out(count);
  for (size_t i = 0; i < count && !input.empty(); ++i) {
    size_t nul = input.find('\0');
    out[i] = input.substr(0, nul);
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  protocol::Message welcome;
  welcome.Type = "welcome";
  welcome.PublicPort = takeInteger(input);
  welcome.NamePort = takeInteger(input);
  welcome.MaxIPs = takeInteger(input);
  auto t = texts(input, 5);
  welcome.PublicHost = t[0];
  welcome.PublicName = t[1];
  const std::string& local = t[3];
  const std::string& requested = t[4];

  // Without a name status: the one line about the address.
  const std::string first = frontend::OnlineReport(welcome, local, requested);
  fuzz::Check(first.starts_with("Tunnel online: "), "report heading");
  fuzz::Check(first.ends_with(" -> " + local + " (players at once: " + std::to_string(welcome.MaxIPs) + ")\n"),
              "report's first line ending");
  // The relay's texts appear with what a terminal would act on escaped.
  std::string address = platform::JoinHostPort(logging::Printable(welcome.PublicHost),
                                               std::to_string(welcome.PublicPort));
  if (!welcome.PublicName.empty()) address = "(or " + address + ")";
  fuzz::Check(first.find(address) != std::string::npos, "the public address missing from the report");
  std::string before_local = first.substr(0, first.rfind(" -> "));
  fuzz::Check(std::none_of(before_local.begin(), before_local.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
              "a control byte from the relay reached the report");

  // A name status only ever adds a line about the requested name.
  welcome.NameStatus = t[2];
  const std::string full = frontend::OnlineReport(welcome, local, requested);
  fuzz::Check(full.starts_with(first), "the name status changed the first line");
  std::string_view added = std::string_view(full).substr(first.size());
  if (t[2].empty() || t[2] == protocol::name_status::kOk) {
    fuzz::Check(added.empty(), "a line added for an accepted name");
    return 0;
  }
  fuzz::Check(added.ends_with('\n'), "the name line has no LF");
  if (t[2] != protocol::name_status::kUnsupported) {
    fuzz::Check(added.find(logging::Quote(requested)) != std::string_view::npos, "the requested name not quoted");
  }
  return 0;
}
