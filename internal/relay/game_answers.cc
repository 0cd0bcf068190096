#include "relay/game_answers.h"

namespace relay {
namespace {

std::string varInt(uint32_t value) {
  std::string out;
  do {
    auto b = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
    if (value != 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (value != 0);
  return out;
}

std::string gameString(const std::string& s) { return varInt(static_cast<uint32_t>(s.size())) + s; }

std::string framed(const std::string& packet) { return varInt(static_cast<uint32_t>(packet.size())) + packet; }

// SafeName's characters need no escaping in JSON.
std::string chatJson(const std::string& text) { return "{\"text\":\"" + text + "\"}"; }

// A VarInt at bytes[at]; false when cut short or over 5 bytes.
bool readVarInt(std::span<const std::byte> bytes, size_t& at, uint32_t& value) {
  value = 0;
  for (int i = 0; i < 5; ++i) {
    if (at >= bytes.size()) return false;
    auto b = std::to_integer<uint32_t>(bytes[at++]);
    value |= (b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

std::string SafeName(std::string_view host) {
  std::string out;
  for (char ch : host.substr(0, 64)) {
    bool safe = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
    out += safe ? ch : '?';
  }
  return out;
}

std::string OfflineText(const std::string& name) { return SafeName(name) + " is offline"; }
std::string UnknownText(const std::string& name) { return "no server named " + SafeName(name) + " here"; }

std::string StatusResponsePacket(int protocol_version, const std::string& text) {
  std::string json = "{\"version\":{\"name\":\"korvale-relay\",\"protocol\":" + std::to_string(protocol_version) +
                     "},\"players\":{\"max\":0,\"online\":0},\"description\":" + chatJson(text) + "}";
  return framed(varInt(0) + gameString(json));
}

std::string LoginDisconnectPacket(const std::string& text) { return framed(varInt(0) + gameString(chatJson(text))); }

PingFound FindPing(std::span<const std::byte> packets, std::string& pong) {
  size_t at = 0;
  while (at < packets.size()) {
    size_t start = at;
    uint32_t length = 0;
    if (!readVarInt(packets, at, length)) return at - start >= 5 ? PingFound::kMalformed : PingFound::kNeedMore;
    if (length == 0 || length > 64) return PingFound::kMalformed;  // a status request or a ping, nothing bigger
    if (packets.size() - at < length) return PingFound::kNeedMore;
    auto id = std::to_integer<uint32_t>(packets[at]);
    if (id == 1 && length == 9) {
      pong.assign(reinterpret_cast<const char*>(packets.data() + start), at + length - start);
      return PingFound::kFound;
    }
    if (id != 0) return PingFound::kMalformed;
    at += length;
  }
  return PingFound::kNeedMore;
}

std::string HttpAnswer(int status, std::string_view reason, const std::string& text) {
  std::string body = text + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace relay
