// host:port addresses, with IPv6 hosts in square brackets.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace platform {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Fails with
// "address A: <reason>" for a missing port, too many colons, a missing ']',
// or an unexpected '[' or ']'.
errors::Result<HostPort> SplitHostPort(std::string_view address);

// Joins host and port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// True when host is an IPv4 or IPv6 address literal (no lookup needed).
bool IsIpLiteral(const std::string& host);

// True when dialing address ("host:port") takes a name lookup, which may
// block: its host is a name. False for an IP literal, and for an address
// that does not split (its dial fails at once).
bool NeedsLookup(std::string_view address);

}  // namespace platform
