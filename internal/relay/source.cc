/*
 * Reduces an address to one text key per source. The literal loses its zone, is parsed as IPv4 or
 * else IPv6, has the bits past its prefix cleared and is printed again. Because the key is printed
 * from the parsed bytes, different spellings of one address share it.
 */
#include "relay/source.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/net/address.h"

namespace relay {
namespace {

// Keeps the first bits of address, clearing the rest.
template <size_t N>
void cutTo(std::array<unsigned char, N>& address, int bits) {
  bits = std::clamp(bits, 0, static_cast<int>(N * 8));
  for (size_t i = 0; i < N; ++i) {
    // With 20 bits, keep is 8, 8, 4 and 0 for four bytes, and the low byte of 0xff00 >> keep gives
    // the masks ff, ff, f0 and 00.
    int keep = std::clamp(bits - static_cast<int>(i * 8), 0, 8);
    address[i] &= static_cast<unsigned char>(0xff00 >> keep);
  }
}

std::string withPrefix(const std::string& text, int bits, int full) {
  return bits >= full ? text : text + "/" + std::to_string(bits);
}

std::string v4Source(std::array<unsigned char, 4> address, int bits) {
  cutTo(address, bits);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, address.data(), text, sizeof text);
  return withPrefix(text, bits, 32);
}

}  // namespace

std::string SourceOf(std::string_view host, const SourcePrefixes& prefixes) {
  std::string literal(host);
  if (size_t zone = literal.find('%'); zone != std::string::npos) literal.resize(zone);
  std::array<unsigned char, 4> v4{};
  if (inet_pton(AF_INET, literal.c_str(), v4.data()) == 1) return v4Source(v4, prefixes.v4);
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, literal.c_str(), v6.data()) != 1) return std::string(host);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Mapped addresses must leave before the IPv6 cut: their first 12 bytes are the same, so a /64
  // would put every IPv4 host into the one source ::/64.
  if (std::memcmp(v6.data(), kMapped, sizeof kMapped) == 0) {
    std::memcpy(v4.data(), v6.data() + 12, 4);
    return v4Source(v4, prefixes.v4);
  }
  cutTo(v6, prefixes.v6);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, v6.data(), text, sizeof text);
  return withPrefix(text, prefixes.v6, 128);
}

std::string SourceOfPeer(std::string_view peer, const SourcePrefixes& prefixes) {
  auto split = platform::SplitHostPort(peer);
  return SourceOf(split ? std::string_view(split->host) : peer, prefixes);
}

}  // namespace relay
