// What a player on the shared name port is told when its tunnel is away, in
// its own protocol: the game's status response (and its ping answered) or
// login disconnect, or a short HTTP answer.
#pragma once

#include <cstdint>
#include <string>

namespace relay {

// The texts, built from a name only of the host's safe characters.
std::string OfflineText(const std::string& name);  // "<name> is offline"
std::string UnknownText(const std::string& name);  // "no server named <name> here"
// "<name> cannot be reached from here right now": its node is out of reach.
std::string UnreachableText(const std::string& name);
std::string SafeName(std::string_view host);  // a-z, 0-9, '-' and '.', anything else '?', at most 64

// The game's packets, framed (a VarInt length, then the packet).
std::string StatusResponsePacket(int protocol_version, const std::string& text);
std::string LoginDisconnectPacket(const std::string& text);

// A whole HTTP/1.1 answer that closes the connection.
std::string HttpAnswer(int status, std::string_view reason, const std::string& text);

}  // namespace relay
