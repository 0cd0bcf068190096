/*
 * Splits "host:port" text at its last colon and joins the two parts again, with brackets around
 * hosts that contain colons. Splitting settles the bracketed or plain form first, then looks for
 * stray brackets in what remains. Failures carry the address and a reason, and nothing is
 * resolved.
 */
#include "platform/address.h"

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
  // For "[::1]:80" the bracket closes at 4 and the colon is at 5, so the host is "::1" and the
  // port "80".
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return errors::Fail(addrError(address, "missing ']' in address"));
    if (close + 1 == address.size()) return errors::Fail(addrError(address, kMissingPort));
    // "[::1]:80:90" has a colon right after the bracket but not the last one, so it has too many;
    // "[::1]x:80" counts as missing its port.
    if (close + 1 != colon) {
      // Something other than the port's colon follows the ']'.
      return errors::Fail(addrError(address, address[close + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = address.substr(1, close - 1);
    first_open = 1;
    first_close = close + 1;
  } else {
    host = address.substr(0, colon);
    // An unbracketed "::1:80" is refused, since where the host ends would be a guess.
    if (host.find(':') != std::string_view::npos) return errors::Fail(addrError(address, kTooManyColons));
  }
  if (address.find('[', first_open) != std::string_view::npos) return errors::Fail(addrError(address, "unexpected '[' in address"));
  if (address.find(']', first_close) != std::string_view::npos) {
    return errors::Fail(addrError(address, "unexpected ']' in address"));
  }
  // The port is not checked: "host:" gives an empty one, and names pass as well as numbers.
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The brackets let SplitHostPort recover a host such as "::1".
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace platform
