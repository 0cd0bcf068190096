// What a player's first bytes on the shared name port say: which protocol it
// speaks and which host it asked for. Read as they come, they are fed here
// whole each time (the bytes so far), until the answer no longer needs more:
//   - the game's handshake: a packet of a VarInt length, packet id 0x00, a
//     VarInt protocol version, the server address as a string (a VarInt
//     byte length, at most 255 code points), an unsigned short port and a
//     VarInt next state (1 status, 2 login, 3 transfer); a first byte 0xFE
//     is an old client's legacy ping;
//   - TLS: a ClientHello, over one or more handshake records, and its
//     server_name;
//   - HTTP/1.x: the request line and headers, and Host.
// The host is cut at its first NUL (mod loaders and forwarding proxies add
// markers behind one), loses its port and one trailing dot, and is in lower
// case. Nothing here is ever trusted beyond its bounds: lengths are checked
// against what has arrived and against kMaxFirstBytes.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace relay {

// The most a player may send before it is routed; HTTP's headers at most
// kMaxHttpHead of it.
inline constexpr size_t kMaxFirstBytes = size_t{16} * 1024;
inline constexpr size_t kMaxHttpHead = size_t{8} * 1024;
// The game's limit on the server address, in code points.
inline constexpr size_t kMaxGameAddress = 255;

enum class Speaks { kGame, kLegacyPing, kTls, kHttp };

struct FirstBytes {
  enum class State {
    kNeedMore,   // not enough yet to tell
    kRouted,     // speaks and host (maybe empty: none given) are known
    kMalformed,  // not one of the protocols above, or broken: close it
  };
  State state = State::kNeedMore;
  Speaks speaks = Speaks::kGame;
  std::string host;
  int next_state = 0;        // the game's handshake: 1 status, 2 login, 3 transfer
  int protocol_version = 0;  // the game's handshake: the client's protocol
  size_t consumed = 0;       // the game's handshake: its packet's bytes, framing included
  std::string why;           // kMalformed's reason, for the log
};

FirstBytes ReadFirstBytes(std::span<const std::byte> bytes);

enum class PingFound { kNeedMore, kFound, kMalformed };
// Looks through the packets a status client sent after its handshake (the
// status request, then the ping) for the ping; pong is its answer, the same
// packet back.
PingFound FindPing(std::span<const std::byte> packets, std::string& pong);

// The host as routing compares it: up to a NUL, without one trailing dot,
// in lower case.
std::string NormalHost(std::string_view host);

}  // namespace relay
