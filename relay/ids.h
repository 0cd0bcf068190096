// Random identifiers for tunnels, tokens and player connections.
#pragma once

#include <string>

namespace relay {

// n random bytes as lower-case hex, from the system's random source.
std::string RandomHex(size_t bytes);

}  // namespace relay
