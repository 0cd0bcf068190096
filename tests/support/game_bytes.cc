/*
 * Builds the first bytes of two protocols as strings, from the inside out: a body is assembled
 * first and its length put in front, so the lengths follow the content. GameHandshake uses VarInt
 * lengths and ClientHello big-endian ones; TlsRecords then wraps a ClientHello for sending.
 */
#include "support/game_bytes.h"

namespace testsupport {

// Writes seven bits a byte, lowest first, with the top bit set while more follow: 300 gives AC 02.
// The test comes last, so 0 still gives one byte.
std::string VarInt(uint32_t value) {
  std::string out;
  do {
    auto b = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
    if (value != 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (value != 0);
  return out;
}

std::string GameHandshake(const std::string& address, int next_state, int version) {
  std::string body = VarInt(0) + VarInt(static_cast<uint32_t>(version)) +
                     VarInt(static_cast<uint32_t>(address.size())) + address + "\x63\xdd" +
                     VarInt(static_cast<uint32_t>(next_state));
  return VarInt(static_cast<uint32_t>(body.size())) + body;
}

// Appended piece by piece: GCC 12 warns of an overlap in char + string (-Wrestrict).
std::string BigEndian16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string BigEndian24(size_t v) {
  std::string out(1, static_cast<char>(v >> 16));
  return out.append(BigEndian16(v & 0xffff));
}

std::string ClientHello(const std::vector<std::string>& names) {
  // A zero byte needs its length spelled out, since a plain literal would end at it.
  std::string body = "\x03\x03" + std::string(32, 'r') + std::string("\x00", 1) + BigEndian16(2) + "\x13\x01" +
                     std::string("\x01\x00", 2);
  std::string extensions = BigEndian16(0x000a) + BigEndian16(4) + BigEndian16(2) + BigEndian16(0x001d);
  if (!names.empty()) {
    std::string list;
    for (const auto& n : names) list += std::string("\x00", 1) + BigEndian16(n.size()) + n;
    // Lengths nest: a three-byte name makes a 6-byte list, and the extension's length is 8 because
    // it includes the list length's own two bytes.
    extensions += BigEndian16(0) + BigEndian16(list.size() + 2) + BigEndian16(list.size()) + list;
  }
  body += BigEndian16(extensions.size()) + extensions;
  std::string message("\x01");
  return message.append(BigEndian24(body.size())).append(body);
}

std::string TlsRecords(const std::string& message, size_t pieces) {
  std::string out;
  // Rounds up: 10 bytes in 3 pieces are cut 4, 4, 2. A short message may give fewer fragments than
  // asked: 5 bytes in 4 pieces give 2, 2, 1.
  size_t step = (message.size() + pieces - 1) / pieces;
  for (size_t at = 0; at < message.size(); at += step) {
    std::string fragment = message.substr(at, step);
    out.append("\x16\x03\x01").append(BigEndian16(fragment.size())).append(fragment);
  }
  return out;
}

}  // namespace testsupport
