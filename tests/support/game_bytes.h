// Bytes a player sends first, written by tests themselves: the game's
// handshake, a TLS ClientHello in records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

std::string VarInt(uint32_t value);
// The game's handshake packet, framed by its length.
std::string GameHandshake(const std::string& address, int next_state = 2, int version = 767);
// A ClientHello handshake message naming names (none: no server_name).
std::string ClientHello(const std::vector<std::string>& names);
// The message in TLS handshake records, cut into `pieces` fragments.
std::string TlsRecords(const std::string& message, size_t pieces = 1);
std::string BigEndian16(size_t v);
std::string BigEndian24(size_t v);

}  // namespace testsupport
