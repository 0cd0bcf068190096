// Why the relay turns an agent or a data connection away: the code and
// message of the "error" line it answers with.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "protocol/server_error.h"
#include "protocol/vocabulary.h"

namespace relay {

// Codes of this relay's own, beside the protocol's: an agent meets them with
// its ordinary backoff.
inline constexpr std::string_view kTlsRequired = "tls_required";  // a plain line at a TLS listener
inline constexpr std::string_view kBusy = "busy";                 // nothing left to serve an agent with
inline constexpr std::string_view kForbidden = "forbidden";       // a closed relay, and not one of its agents

inline errors::Error Refuse(std::string_view code, std::string message) {
  return errors::Error::Make<protocol::ServerError>(std::string(code), std::move(message));
}

// A source past its share of hellos.
inline errors::Error RateLimited(const std::string& source) {
  return Refuse(protocol::code::kRateLimited, "too many hellos from " + source + "; try again later");
}

// The "error" line for err.
inline protocol::Message ErrorLine(const errors::Error& err) { return protocol::ErrorLineFor(err); }

}  // namespace relay
