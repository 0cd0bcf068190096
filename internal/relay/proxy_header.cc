/*
 * Turns socket addresses into PROXY protocol headers and reads version 2 headers back into socket
 * addresses. Both writers work from a reduced form of each address (family, raw bytes, host-order
 * port), so IPv4-mapped addresses and unknown families are settled once, before any formatting.
 * The entry that takes a descriptor asks the kernel for both ends and then follows the same path.
 * Nothing is kept between calls.
 */
#include "relay/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace relay {
namespace {

// One end of the connection, IPv4-mapped IPv6 addresses unmapped.
struct End {
  int family = AF_UNSPEC;
  unsigned char addr[16]{};  // network order; 4 bytes used for AF_INET
  uint16_t port = 0;         // host order
};

// A family other than IPv4 or IPv6 leaves AF_UNSPEC and port 0, which callers test for as
// "unknown".
End endOf(const sockaddr_storage& ss) {
  End end;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    end.family = AF_INET;
    std::memcpy(end.addr, &in.sin_addr, 4);
    end.port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    end.port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      end.family = AF_INET;
      std::memcpy(end.addr, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      end.family = AF_INET6;
      std::memcpy(end.addr, in6.sin6_addr.s6_addr, 16);
    }
  }
  return end;
}

// Whatever is not AF_INET counts as 16 bytes, so callers rule out AF_UNSPEC first.
size_t addressBytes(int family) { return family == AF_INET ? 4 : 16; }

std::string text(const End& end) {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(end.family, end.addr, buf, sizeof buf);
  return buf;
}

std::string versionOne(const End& src, const End& dst) {
  if (src.family == AF_UNSPEC) return "PROXY UNKNOWN\r\n";
  return std::string("PROXY ") + (src.family == AF_INET ? "TCP4 " : "TCP6 ") + text(src) + " " + text(dst) + " " +
         std::to_string(src.port) + " " + std::to_string(dst.port) + "\r\n";
}

void appendPort(std::string& out, uint16_t port) {
  // High byte first on any host: 25565 (0x63DD) goes out as 0x63, 0xDD.
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

std::string versionTwo(const End& src, const End& dst) {
  static constexpr char kSignature[] = "\r\n\r\n\0\r\nQUIT\n";
  // The length is given because the signature holds a NUL at its fifth byte, where a plain C
  // string would end.
  std::string out(kSignature, 12);
  out += '\x21';  // version 2, command PROXY
  if (src.family == AF_UNSPEC) {
    out += std::string("\x00\x00\x00", 3);  // AF_UNSPEC, no address block
    return out;
  }
  out += src.family == AF_INET ? '\x11' : '\x21';  // TCP over IPv4 or IPv6
  size_t bytes = addressBytes(src.family);
  // Two addresses and two 2-byte ports: 12 for IPv4, 36 for IPv6. The length field has a port's
  // layout, hence the same helper.
  appendPort(out, static_cast<uint16_t>(2 * bytes + 4));
  out.append(reinterpret_cast<const char*>(src.addr), bytes);
  out.append(reinterpret_cast<const char*>(dst.addr), bytes);
  appendPort(out, src.port);
  appendPort(out, dst.port);
  return out;
}

}  // namespace

std::optional<ProxyProtocol> ParseProxyProtocol(std::string_view text) {
  if (text == "off") return ProxyProtocol::kOff;
  if (text == "v1") return ProxyProtocol::kV1;
  if (text == "v2") return ProxyProtocol::kV2;
  return std::nullopt;
}

std::string ProxyHeader(ProxyProtocol version, const sockaddr_storage& source, const sockaddr_storage& destination) {
  End src = endOf(source), dst = endOf(destination);
  // Resetting both ends together lets the writers test src.family alone.
  if (src.family != dst.family) src = dst = End{};
  switch (version) {
    case ProxyProtocol::kV1: return versionOne(src, dst);
    case ProxyProtocol::kV2: return versionTwo(src, dst);
    case ProxyProtocol::kOff: break;
  }
  return "";
}

std::optional<ConnAddresses> ParseProxyV2(std::string_view h) {
  static constexpr std::string_view kSignature("\r\n\r\n\0\r\nQUIT\n", 12);
  // The size test comes first, as bytes 12 to 15 are read below without further checks.
  if (h.size() < 16 || !h.starts_with(kSignature) || h[12] != '\x21') return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(h[i]); };
  size_t length = (size_t{byte(14)} << 8) | byte(15);
  // An exact match: a cut-off header and one with bytes after it are both refused.
  if (h.size() != 16 + length) return std::nullopt;
  int family = h[13] == '\x11' ? AF_INET : h[13] == '\x21' ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC) return std::nullopt;
  size_t bytes = addressBytes(family);
  // A longer block passes, and what follows the ports is ignored.
  if (length < 2 * bytes + 4) return std::nullopt;
  ConnAddresses out;
  const char* block = h.data() + 16;
  auto port = [&](size_t at) { return static_cast<uint16_t>((byte(16 + at) << 8) | byte(16 + at + 1)); };
  // Both addresses precede both ports: for IPv4 the offsets are 0 and 4, then 8 and 10.
  for (auto [ss, at] : {std::pair{&out.source, size_t{0}}, std::pair{&out.destination, bytes}}) {
    uint16_t p = port(2 * bytes + (ss == &out.source ? 0 : 2));
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(*ss);
      in.sin_family = AF_INET;
      std::memcpy(&in.sin_addr, block + at, 4);
      in.sin_port = htons(p);
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(*ss);
      in6.sin6_family = AF_INET6;
      std::memcpy(&in6.sin6_addr, block + at, 16);
      in6.sin6_port = htons(p);
    }
  }
  return out;
}

std::string AddressText(const sockaddr_storage& address) {
  End end = endOf(address);
  if (end.family == AF_UNSPEC) return "";
  std::string host = text(end);
  // Brackets keep the address's own colons apart from the port's, as in [2001:db8::1]:25565.
  return (end.family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(end.port);
}

errors::Result<std::string> ProxyHeaderFor(ProxyProtocol version, int fd) {
  // Returns before fd is touched, so kOff succeeds even on a dead connection.
  if (version == ProxyProtocol::kOff) return std::string();
  sockaddr_storage source{}, destination{};
  socklen_t source_length = sizeof source, destination_length = sizeof destination;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&source), &source_length) < 0) {
    return errors::Fail(errors::FromErrno("getpeername", errno));
  }
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&destination), &destination_length) < 0) {
    return errors::Fail(errors::FromErrno("getsockname", errno));
  }
  return ProxyHeader(version, source, destination);
}

}  // namespace relay
