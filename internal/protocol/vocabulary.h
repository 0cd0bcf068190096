// The words of the protocol, each with its one spelling on the wire: message
// kinds, error codes, name statuses, and the results of the hostname check.
// Code compares and sets these names, never the bare texts, so that a typo
// does not compile.
#pragma once

#include <string_view>

#include "protocol/message.h"

namespace protocol {

enum class Kind { kUnknown, kHello, kWelcome, kError, kPing, kPong, kOpen, kAttach, kAttached, kReject, kBye };

// The `type` text of kind; empty for kUnknown.
std::string_view WireName(Kind kind);
// The kind a `type` text names: kUnknown for any text not in the protocol.
Kind KindOf(std::string_view type);

// The empty record of a kind: Type set, every other field empty.
Message NewMessage(Kind kind);

// Values of `code` in an "error" message.
namespace code {
// Those the agent tells apart.
inline constexpr std::string_view kUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kUnknownToken = "unknown_token";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kTooManyTunnels = "too_many_tunnels";
inline constexpr std::string_view kNoPorts = "no_ports";
// Others the local relay sends; to the agent they are ordinary failures.
inline constexpr std::string_view kShuttingDown = "shutting_down";
inline constexpr std::string_view kReplaced = "replaced";
inline constexpr std::string_view kUnknownTunnel = "unknown_tunnel";
inline constexpr std::string_view kBadToken = "bad_token";
inline constexpr std::string_view kUnknownConnection = "unknown_connection";
inline constexpr std::string_view kBadRequest = "bad_request";
}  // namespace code

// Values of `name_status` in a "welcome" that the report tells apart.
namespace name_status {
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kTaken = "taken";
inline constexpr std::string_view kUnsupported = "unsupported";
}  // namespace name_status

// Results of CheckName.
namespace name_check {
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kReserved = "reserved";
}  // namespace name_check

}  // namespace protocol
