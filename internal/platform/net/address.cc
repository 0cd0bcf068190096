/*
 * Converts between "host:port" text and its two parts, and tells from the host whether a dial has
 * to look up a name. Splitting anchors on the last colon and then rejects whatever does not fit
 * around it; joining adds the brackets that splitting takes off. The lookup test builds on both
 * the split and the literal check.
 */
#include "platform/net/address.h"

#include "platform/socket/socket_ops.h"

namespace platform {
namespace {

// "address A: reason", or the reason alone for an empty address.
errors::Error addrError(std::string_view address, const char* reason) {
  if (address.empty()) return errors::Error::New(reason);
  return errors::Error::New("address " + std::string(address) + ": " + reason);
}

}  // namespace

errors::Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return errors::Fail(addrError(address, kMissingPort));
  std::string_view host;
  // No '[' may stand from first_open on, no ']' from first_close on.
  size_t first_open = 0, first_close = 0;
  // For "[::1]:80" the last colon is at 5 and the ']' at 4, so the host is the 3 characters from
  // 1, "::1", and the port starts at 6.
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return errors::Fail(addrError(address, "missing ']' in address"));
    if (close + 1 == address.size()) return errors::Fail(addrError(address, kMissingPort));
    if (close + 1 != colon) {
      // Something other than the port's colon follows the ']'.
      return errors::Fail(addrError(address, address[close + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = address.substr(1, close - 1);
    first_open = 1;
    first_close = close + 1;
  } else {
    host = address.substr(0, colon);
    // An IPv6 host without brackets ends here: "::1" splits at its last colon and leaves ":" as
    // the host.
    if (host.find(':') != std::string_view::npos) return errors::Fail(addrError(address, kTooManyColons));
  }
  if (address.find('[', first_open) != std::string_view::npos)
    return errors::Fail(addrError(address, "unexpected '[' in address"));
  if (address.find(']', first_close) != std::string_view::npos) {
    return errors::Fail(addrError(address, "unexpected ']' in address"));
  }
  // The port is not checked: "host:" gives an empty one.
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Appended piece by piece: GCC 12 sees a false overlap in "[" + std::string
  // at -O2 (-Wrestrict).
  bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  // The 3 extra bytes are two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

bool IsIpLiteral(const std::string& host) {
  // Sized for the larger IPv6 form; the 4 bytes of an IPv4 address fit too.
  unsigned char addr[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

bool NeedsLookup(std::string_view address) {
  auto split = SplitHostPort(address);
  return split && !IsIpLiteral(split->host);
}

}  // namespace platform
