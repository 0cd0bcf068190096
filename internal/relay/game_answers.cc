/*
 * Builds the answers for a player whose server cannot be reached, as byte strings for the caller
 * to send: game packets or an HTTP reply. The text functions pass the host through SafeName, and
 * the packet functions then put that text into JSON unescaped, so other text must hold no quotes,
 * backslashes or control characters.
 */
#include "relay/game_answers.h"

namespace relay {
namespace {

// Seven bits a byte, lowest first, the high bit set while more follow: 300 gives 0xAC 0x02, and
// zero still gives one byte.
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

// The length covers the packet id and fields, not itself.
std::string framed(const std::string& packet) { return varInt(static_cast<uint32_t>(packet.size())) + packet; }

// SafeName's characters need no escaping in JSON.
std::string chatJson(const std::string& text) { return "{\"text\":\"" + text + "\"}"; }

}  // namespace

// Works on bytes: upper case and each byte of a UTF-8 character become '?'.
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
std::string UnreachableText(const std::string& name) {
  return SafeName(name) + " cannot be reached from here right now";
}

std::string StatusResponsePacket(int protocol_version, const std::string& text) {
  std::string json = "{\"version\":{\"name\":\"korvale-relay\",\"protocol\":" + std::to_string(protocol_version) +
                     "},\"players\":{\"max\":0,\"online\":0},\"description\":" + chatJson(text) + "}";
  return framed(varInt(0) + gameString(json));
}

std::string LoginDisconnectPacket(const std::string& text) { return framed(varInt(0) + gameString(chatJson(text))); }

std::string HttpAnswer(int status, std::string_view reason, const std::string& text) {
  // The newline is added before Content-Length is taken, so "hi" counts 3.
  std::string body = text + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace relay
