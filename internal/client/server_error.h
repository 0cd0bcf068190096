// A relay's refusal as an error value, found in a chain with errors::As.
#pragma once

#include "protocol/server_error.h"

namespace client {

// The code and message of a relay's "error" line (or of a refused attach).
// Text: "relay error CODE: MESSAGE".
using ServerError = protocol::ServerError;

}  // namespace client
