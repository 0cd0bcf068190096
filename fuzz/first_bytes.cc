// A player's first bytes on the shared name port: whatever arrives, the
// reading ends in bounds, and a route, once found, is final: more bytes
// behind never change it, and no cut of the bytes before it gives another.
// Hosts come out as routing compares them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.h"
#include "relay/first_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  relay::FirstBytes whole = relay::ReadFirstBytes(bytes);
  using State = relay::FirstBytes::State;
  if (whole.state == State::kRouted) {
    fuzz::Check(whole.host.find('\0') == std::string::npos, "a host with a NUL");
    for (char ch : whole.host) fuzz::Check(ch < 'A' || ch > 'Z', "a host in upper case");
    fuzz::Check(whole.host.size() <= relay::kMaxFirstBytes, "a host past the bound");
  }
  // Each prefix either waits, or says what the whole says.
  for (size_t cut = 0; cut < size; cut += 1 + cut / 8) {
    relay::FirstBytes part = relay::ReadFirstBytes(bytes.first(cut));
    if (part.state == State::kNeedMore) continue;
    fuzz::Check(part.state == whole.state, "a prefix decided otherwise than the whole");
    if (part.state == State::kRouted) {
      fuzz::Check(part.speaks == whole.speaks && part.host == whole.host && part.next_state == whole.next_state,
                  "a prefix routed elsewhere");
    }
  }
  return 0;
}
