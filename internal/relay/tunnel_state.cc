/*
 * Converts tunnels to and from the text of the state file, and hashes tokens for it. DecodeTunnels
 * takes one line at a time and gives up at the first that does not fit, so a caller gets the whole
 * list or an error, never part of it. What EncodeTunnels writes must keep passing those checks, or
 * the next start restores no tunnel.
 */
#include "relay/tunnel_state.h"

#include <openssl/evp.h>

#include <charconv>
#include <set>

#include "protocol/names.h"
#include "relay/ids.h"

namespace relay {
namespace {

constexpr std::string_view kHeader = "korvale-relay tunnels 2";
constexpr std::string_view kHeaderV1 = "korvale-relay tunnels 1";  // no names

bool isLowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

bool toInt(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end test refuses trailing characters, as in "80x", and ec refuses a number too large for
  // int. Leading zeros pass: "007" is 7.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() && s[0] != '-' && s[0] != '+';
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t space = line.find(' ', start);
    // At the last field space is npos, and substr cuts the huge length to what is left. Two spaces
    // in a row yield an empty field; they do not count as one separator.
    out.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

errors::Error bad(size_t line_number, const std::string& why) {
  return errors::Error::New("line " + std::to_string(line_number) + ": " + why);
}

}  // namespace

std::string HashToken(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  return Hex(digest, length);
}

std::string EncodeTunnels(const std::vector<SavedTunnel>& tunnels) {
  std::string out = std::string(kHeader) + "\n";
  for (const SavedTunnel& t : tunnels) {
    out += t.token_hash + " " + t.id + " " + std::to_string(t.port) + " " + (t.name.empty() ? "-" : t.name) + "\n";
  }
  return out + "end " + std::to_string(tunnels.size()) + "\n";
}

errors::Result<std::vector<SavedTunnel>> DecodeTunnels(std::string_view text) {
  std::vector<SavedTunnel> tunnels;
  std::set<std::string> hashes, ids, names;
  size_t line_number = 0;
  bool ended = false;
  size_t fields_a_tunnel = 4;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    // The last line needs its newline too. A file cut inside a line fails here, one cut between
    // lines at the check for the end line.
    if (newline == std::string_view::npos) return errors::Fail(bad(line_number + 1, "cut short"));
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    ++line_number;
    if (ended) return errors::Fail(bad(line_number, "after the end"));
    if (line_number == 1) {
      if (line == kHeaderV1) fields_a_tunnel = 3;
      else if (line != kHeader) return errors::Fail(bad(1, "not a korvale-relay tunnel file"));
      continue;
    }
    auto f = fields(line);
    int number = 0;
    if (f.size() == 2 && f[0] == "end" && toInt(f[1], number)) {
      if (static_cast<size_t>(number) != tunnels.size()) {
        return errors::Fail(
            bad(line_number, "says " + std::string(f[1]) + " tunnels, the file has " + std::to_string(tunnels.size())));
      }
      ended = true;
      continue;
    }
    const char* form = fields_a_tunnel == 3 ? "not \"HASH ID PORT\"" : "not \"HASH ID PORT NAME\"";
    // The field count comes first because the later tests index f. The length tests are needed as
    // well, since isLowerHex accepts an empty string.
    if (f.size() != fields_a_tunnel || f[0].size() != 64 || !isLowerHex(f[0]) || f[1].empty() || f[1].size() > 64 ||
        !isLowerHex(f[1]) || !toInt(f[2], number) || number < 1 || number > 65535) {
      return errors::Fail(bad(line_number, form));
    }
    SavedTunnel t{std::string(f[0]), std::string(f[1]), number, ""};
    if (fields_a_tunnel == 4 && f[3] != "-") {
      // Names must already be lower case: "Abc" is refused, so the duplicate check below can
      // compare plain text.
      if (protocol::CheckName(f[3]).result != protocol::name_check::kOk ||
          protocol::LowerASCII(std::string(f[3])) != f[3]) {
        return errors::Fail(bad(line_number, form));
      }
      t.name = std::string(f[3]);
    }
    // Unnamed tunnels skip the name set; otherwise the second one would count as a duplicate.
    if (!hashes.insert(t.token_hash).second || !ids.insert(t.id).second ||
        (!t.name.empty() && !names.insert(t.name).second)) {
      return errors::Fail(bad(line_number, "a tunnel named twice"));
    }
    tunnels.push_back(std::move(t));
  }
  if (!ended) return errors::Fail(errors::Error::New(line_number == 0 ? "empty" : "cut short: no end line"));
  return tunnels;
}

}  // namespace relay
