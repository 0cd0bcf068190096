/*
 * Works out from a connection's opening bytes what it speaks and which host it asks for.
 * ReadFirstBytes chooses a parser by the first two bytes, and that parser answers with a route, a
 * malformed verdict with its reason, or a call for more bytes. Nothing is remembered between
 * calls, so after a call for more the caller must pass everything again from the first byte.
 * Parsers refuse a length over their bounds as soon as they see it, without waiting for the data.
 * FindPing stands apart and scans game packets for a ping.
 */
#include "relay/first_bytes.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace relay {
namespace {

using State = FirstBytes::State;

// Bytes read front to back; every read checks what is left.
class Cursor {
 public:
  explicit Cursor(std::span<const std::byte> bytes) : bytes_(bytes) {}
  size_t left() const { return bytes_.size() - at_; }
  size_t at() const { return at_; }
  // A take that fails moves nothing, so at() still marks where the missing bytes begin, which
  // readTls counts on. The span given out points into the input and copies nothing.
  bool take(size_t n, std::span<const std::byte>* out = nullptr) {
    if (left() < n) return false;
    if (out) *out = bytes_.subspan(at_, n);
    at_ += n;
    return true;
  }
  std::optional<uint32_t> u8() { return be(1); }
  std::optional<uint32_t> u16() { return be(2); }
  std::optional<uint32_t> u24() { return be(3); }

 private:
  // Big-endian: 0x01 0x02 reads as 258. Checking before advancing keeps at_ within the bytes,
  // without which left() would wrap around.
  std::optional<uint32_t> be(size_t n) {
    if (left() < n) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | std::to_integer<uint32_t>(bytes_[at_ + i]);
    at_ += n;
    return v;
  }
  std::span<const std::byte> bytes_;
  size_t at_ = 0;
};

FirstBytes needMore() { return {}; }

FirstBytes malformed(std::string why) {
  FirstBytes out;
  out.state = State::kMalformed;
  out.why = std::move(why);
  return out;
}

FirstBytes routed(Speaks speaks, std::string_view host, int next_state = 0) {
  FirstBytes out;
  out.state = State::kRouted;
  out.speaks = speaks;
  // Every parser's host passes through here, so names compare alike whatever protocol brought
  // them, and the result owns its text.
  out.host = NormalHost(host);
  out.next_state = next_state;
  return out;
}

std::string_view textOf(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// --- the game's handshake ---

enum class VarIntRead { kDone, kNeedMore, kTooLong };

// A VarInt of at most 5 bytes, as a signed 32-bit value (the game's own).
VarIntRead readVarInt(Cursor& c, int32_t& value) {
  // Seven bits a byte, lowest first, with the top bit set while more follow: 0xAC 0x02 is 44 + (2
  // << 7) = 300. Gathered unsigned, so that the shifts into the top bit are well defined.
  uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = c.u8();
    if (!b) return VarIntRead::kNeedMore;
    if (i == 4 && (*b & 0xF0) != 0) return VarIntRead::kTooLong;  // bits past 32
    result |= (*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) {
      // Negative values take all five bytes: FF FF FF FF 0F becomes -1, which is why callers test
      // lengths for a sign.
      value = static_cast<int32_t>(result);
      return VarIntRead::kDone;
    }
  }
  return VarIntRead::kTooLong;
}

// Counts the bytes that do not continue a UTF-8 character (those not of the form 10xxxxxx), so a
// letter of two bytes counts once.
size_t codePoints(std::string_view utf8) {
  return static_cast<size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

FirstBytes readHandshake(std::span<const std::byte> bytes) {
  Cursor c(bytes);
  int32_t length = 0;
  switch (readVarInt(c, length)) {
    case VarIntRead::kNeedMore: return needMore();
    case VarIntRead::kTooLong: return malformed("handshake: a length of more than 5 bytes");
    case VarIntRead::kDone: break;
  }
  // The largest real handshake: the address's 255 code points of up to 4 bytes, and a few VarInts.
  if (length <= 0 || length > 1100) return malformed("handshake: a packet length of " + std::to_string(length));
  if (c.left() < static_cast<size_t>(length)) {
    // A packet that would end past kMaxFirstBytes is refused now, since waiting for it could not
    // help.
    return c.at() + static_cast<size_t>(length) > kMaxFirstBytes ? malformed("handshake: too long") : needMore();
  }
  std::span<const std::byte> body;
  // The fields are read from a cursor over this packet alone, so none can run on into bytes that
  // follow it.
  c.take(static_cast<size_t>(length), &body);
  Cursor p(body);
  int32_t id = -1, version = 0, address_length = 0, next = 0;
  // The packet is complete by now, so a field that needs more bytes is as wrong as one that is too
  // long, and both count as failure.
  auto field = [&](int32_t& v) { return readVarInt(p, v) == VarIntRead::kDone; };
  if (!field(id) || id != 0) return malformed("handshake: not packet 0");
  if (!field(version)) return malformed("handshake: no protocol version");
  if (!field(address_length) || address_length < 0 || static_cast<size_t>(address_length) > p.left()) {
    return malformed("handshake: the address's length runs past the packet");
  }
  std::span<const std::byte> address;
  p.take(static_cast<size_t>(address_length), &address);
  if (codePoints(textOf(address)) > kMaxGameAddress) return malformed("handshake: an address over 255 code points");
  if (!p.u16()) return malformed("handshake: no port");
  if (!field(next) || next < 1 || next > 3) return malformed("handshake: no next state of 1, 2 or 3");
  FirstBytes out = routed(Speaks::kGame, textOf(address), next);
  out.protocol_version = version;
  // Taken from the outer cursor: a one-byte length and a body of 16 make 17, even if the body
  // holds bytes after the next state. What follows belongs to the next packet.
  out.consumed = c.at();
  return out;
}

// --- TLS ---

// The ClientHello's server_name, from the handshake message's body.
FirstBytes readClientHello(std::span<const std::byte> hello) {
  Cursor c(hello);
  std::span<const std::byte> skip;
  // Steps over one field that carries its own length in 1 or 2 bytes; an empty one passes.
  auto vector = [&](size_t length_bytes) {
    auto n = length_bytes == 1 ? c.u8() : c.u16();
    return n && c.take(*n, &skip);
  };
  // The caller has gathered the whole message, so running short here is malformed and never a
  // reason to wait.
  if (!c.take(2 + 32)) return malformed("tls: a short ClientHello");  // version, random
  if (!vector(1) || !vector(2) || !vector(1))
    return malformed("tls: a short ClientHello");      // session, suites, compression
  if (c.left() == 0) return routed(Speaks::kTls, "");  // no extensions
  auto extensions_length = c.u16();
  std::span<const std::byte> extensions;
  if (!extensions_length || !c.take(*extensions_length, &extensions)) return malformed("tls: extensions cut short");
  Cursor e(extensions);
  while (e.left() > 0) {
    auto type = e.u16();
    auto length = e.u16();
    std::span<const std::byte> data;
    if (!type || !length || !e.take(*length, &data)) return malformed("tls: an extension cut short");
    if (*type != 0) continue;  // server_name
    Cursor s(data);
    auto list_length = s.u16();
    std::span<const std::byte> list;
    if (!list_length || !s.take(*list_length, &list)) return malformed("tls: server_name cut short");
    Cursor l(list);
    while (l.left() > 0) {
      auto name_type = l.u8();
      auto name_length = l.u16();
      std::span<const std::byte> name;
      if (!name_type || !name_length || !l.take(*name_length, &name)) return malformed("tls: a name cut short");
      // Entries of other name types are stepped over by their length.
      if (*name_type == 0) return routed(Speaks::kTls, textOf(name));  // the first host_name
    }
    return routed(Speaks::kTls, "");
  }
  // A client that names no server is still routed, with an empty host, and the choice is left to
  // the caller.
  return routed(Speaks::kTls, "");
}

FirstBytes readTls(std::span<const std::byte> bytes) {
  // The handshake message may span records: their fragments joined.
  std::string message;
  Cursor c(bytes);
  for (;;) {
    // With the five header bytes known to be there, the reads below cannot come back empty and are
    // used unchecked.
    if (c.left() < 5) return needMore();
    auto type = c.u8();
    auto major = c.u8();
    c.u8();
    auto length = c.u16();
    if (*type != 0x16 || *major != 3) return malformed("tls: not a handshake record");
    // Refusing empty records means that each turn of the loop adds to the message, so it ends.
    if (*length == 0 || *length > 16 * 1024 + 256)
      return malformed("tls: a record length of " + std::to_string(*length));
    std::span<const std::byte> fragment;
    if (!c.take(*length, &fragment)) return c.at() + *length > kMaxFirstBytes ? malformed("tls: too long") : needMore();
    message.append(textOf(fragment));
    // Even the four bytes of type and length may be split between records.
    if (message.size() < 4) continue;
    if (static_cast<unsigned char>(message[0]) != 1) return malformed("tls: not a ClientHello");
    // A 24-bit big-endian length that leaves out the four header bytes: 00 01 FC is 508, so the
    // message is whole at 512.
    size_t hello_length = (static_cast<size_t>(static_cast<unsigned char>(message[1])) << 16) |
                          (static_cast<size_t>(static_cast<unsigned char>(message[2])) << 8) |
                          static_cast<unsigned char>(message[3]);
    if (hello_length > kMaxFirstBytes) return malformed("tls: a ClientHello over the bound");
    if (message.size() < 4 + hello_length) continue;
    // The names found are views into message, which ends with this function; routed copies the
    // host before that.
    return readClientHello(std::as_bytes(std::span(message)).subspan(4, hello_length));
  }
}

// --- HTTP/1.x ---

bool isMethodChar(char ch) { return ch >= 'A' && ch <= 'Z'; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
  return out;
}

// The carriage return goes too: lines are cut at the line feed, and a CRLF head leaves one at each
// end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// host[:port] or [v6]:port, without the port.
std::string_view withoutPort(std::string_view host) {
  // "[::1]:8080" gives "::1" and "example.com:80" gives "example.com".
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

FirstBytes readHttp(std::string_view text) {
  size_t head_end = text.find("\r\n\r\n");
  size_t lf_end = text.find("\n\n");
  // npos is the largest value, so min picks the blank line that comes first, or npos when neither
  // form is there yet.
  size_t end = std::min(head_end, lf_end);
  if (end == std::string_view::npos) {
    return text.size() > kMaxHttpHead ? malformed("http: a head over 8 KiB") : needMore();
  }
  if (end > kMaxHttpHead) return malformed("http: a head over 8 KiB");
  std::string_view head = text.substr(0, end);
  size_t line_end = head.find('\n');
  std::string_view request = trim(head.substr(0, line_end));
  size_t space = request.find(' ');
  // The version is the last word of the line, and only its first seven characters are compared, so
  // 1.0 and 1.1 both pass.
  if (space == std::string_view::npos || request.substr(request.rfind(' ') + 1).substr(0, 7) != "HTTP/1.") {
    return malformed("http: not an HTTP/1.x request line");
  }
  while (line_end != std::string_view::npos) {
    // Drops the line just handled, the request line on the first turn. line_end is renewed before
    // any continue, so a line without a colon is skipped and the last line ends the loop.
    head.remove_prefix(line_end + 1);
    line_end = head.find('\n');
    std::string_view line = head.substr(0, line_end);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (lower(trim(line.substr(0, colon))) == "host") {
      // The first Host line decides; later ones are not looked at.
      return routed(Speaks::kHttp, withoutPort(trim(line.substr(colon + 1))));
    }
  }
  return routed(Speaks::kHttp, "");
}

}  // namespace

PingFound FindPing(std::span<const std::byte> packets, std::string& pong) {
  Cursor c(packets);
  while (c.left() > 0) {
    size_t start = c.at();
    int32_t length = 0;
    switch (readVarInt(c, length)) {
      case VarIntRead::kNeedMore: return PingFound::kNeedMore;
      case VarIntRead::kTooLong: return PingFound::kMalformed;
      case VarIntRead::kDone: break;
    }
    if (length <= 0 || length > 64) return PingFound::kMalformed;  // a status request or a ping, nothing bigger
    std::span<const std::byte> packet;
    if (!c.take(static_cast<size_t>(length), &packet)) return PingFound::kNeedMore;
    // The length was checked to be at least 1, so there is a first byte to read.
    auto id = std::to_integer<uint32_t>(packet[0]);
    // A ping is its id byte and 8 bytes of payload, 9 in all.
    if (id == 1 && length == 9) {
      // Copied from start, so the length prefix comes along: ten bytes when that prefix is one
      // byte, ready to be sent back unchanged.
      pong = std::string(textOf(packets.subspan(start, c.at() - start)));
      return PingFound::kFound;
    }
    if (id != 0) return PingFound::kMalformed;
  }
  // Only whole packets with id 0 were seen, so the ping may still be on its way.
  return PingFound::kNeedMore;
}

std::string NormalHost(std::string_view host) {
  // Whatever follows a NUL in the address is no part of the name: "Play.Example.com.", a NUL and
  // more text end up as "play.example.com". Without a NUL the whole text is kept.
  host = host.substr(0, host.find('\0'));
  if (host.ends_with('.')) host.remove_suffix(1);
  return lower(host);
}

FirstBytes ReadFirstBytes(std::span<const std::byte> bytes) {
  if (bytes.empty()) return needMore();
  auto b0 = std::to_integer<unsigned>(bytes[0]);
  // Decided before a second byte is asked for, as this one may come alone.
  if (b0 == 0xFE) return routed(Speaks::kLegacyPing, "");
  if (bytes.size() < 2) return needMore();
  auto b1 = std::to_integer<unsigned>(bytes[1]);
  // A TLS record opens 0x16 0x03; a game packet 22 bytes long opens 0x16 0x00.
  if (b0 == 0x16 && b1 == 0x03) return readTls(bytes);
  // The game's packet id 0x00 follows a one-byte length; a longer length has its top bit set.
  if (b0 >= 0x80 || b1 == 0x00) return readHandshake(bytes);
  // A letter can also be a game packet's length, 'G' being 71, so this comes after the test for a
  // zero second byte, which no method has.
  if (isMethodChar(static_cast<char>(b0))) {
    std::string_view text = textOf(bytes);
    size_t method = 0;
    constexpr size_t kLongestMethod = 15;
    while (method < text.size() && method <= kLongestMethod && isMethodChar(text[method])) ++method;
    if (method > kLongestMethod) return malformed("http: no method");
    // Only letters so far, as in "GE": the space may be in the next read.
    if (method == text.size()) return needMore();
    if (text[method] == ' ') return readHttp(text);
  }
  return malformed("not the game's handshake, TLS or HTTP");
}

}  // namespace relay
