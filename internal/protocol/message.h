// The one record of the relay protocol and its line framing: each message is
// one compact JSON object and an LF, at most kMaxLineBytes bytes in all.
//
// Reading and writing keep no state; the caller owns the buffered reader of a
// connection and serialises writes (WriteMessage takes no lock and sets no
// deadline).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"
#include "platform/net/buffered_reader.h"
#include "platform/net/conn.h"

namespace protocol {

inline constexpr size_t kMaxLineBytes = 4096;  // LF included, in both directions
inline constexpr int64_t kProtocolVersion = 1;

struct TunnelState {
  std::string TunnelID;
  std::string Status;
  std::string Message;
};

// Every message kind is this record with a Type and the fields its kind uses.
// Field order is the key order on the wire. Empty text, 0 and an empty list
// are left out when written (Type is always written).
struct Message {
  std::string Type;
  int64_t Version = 0;
  std::string Token;
  std::string LocalName;
  std::string Name;
  std::string TunnelID;
  std::string PublicHost;
  int64_t PublicPort = 0;
  int64_t MaxIPs = 0;
  int64_t HeartbeatInterval = 0;  // seconds
  std::string PublicName;
  std::string NameStatus;
  int64_t NamePort = 0;
  std::string ConnID;
  std::string RemoteAddr;
  int64_t TS = 0;
  std::string AgentID;
  std::string AgentVersion;
  std::string Platform;
  std::string Node;
  std::string Proto;
  std::vector<TunnelState> Tunnels;
  std::string Secret;
  std::string Player;
  std::string Code;
  std::string Message;
};

// "protocol: line exceeds 4096 bytes", returned as this very value by reading
// and writing alike.
extern const errors::Error& ErrLineTooLong;

// The line for m: its JSON text and one LF. ErrLineTooLong when it would pass
// kMaxLineBytes.
errors::Result<std::string> Encode(const Message& m);

// Encodes m and hands the whole line to w in one write. The write's error is
// returned unchanged; on ErrLineTooLong nothing was written.
errors::Status WriteMessage(platform::Writer& w, const Message& m);

// Reads one line from r and decodes it. Errors: ErrLineTooLong, errors::ErrEOF
// (the stream ended between lines), errors::ErrUnexpectedEOF (inside one), the
// source's read error unchanged, "protocol: invalid json: ..." and
// "protocol: message without type". Bytes behind the line stay in r.
errors::Result<Message> ReadMessage(platform::BufferedReader& r);

// Decodes one line without its line end, by the same rules as ReadMessage.
errors::Result<Message> DecodeLine(std::string_view line);

}  // namespace protocol
