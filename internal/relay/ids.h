// Random identifiers for tunnels, tokens and player connections.
#pragma once

#include <cstddef>
#include <string>

namespace relay {

// size bytes as lower-case hex.
std::string Hex(const unsigned char* bytes, size_t size);

// n random bytes as lower-case hex, from the system's random source.
std::string RandomHex(size_t bytes);

}  // namespace relay
