#include "protocol/names.h"

#include <algorithm>
#include <unordered_set>

namespace protocol {
namespace {

// Names the relay keeps for itself. Made at program start, only read after.
const std::unordered_set<std::string_view> kReservedNames = {
    "www",           "api",    "admin",    "relay",     "tunnel",       "tunnels",    "mail",
    "smtp",          "imap",   "pop",      "ftp",       "ns",           "ns1",        "ns2",
    "dns",           "status", "health",   "healthz",   "metrics",      "selfhosted", "korvale",
    "brindlex",      "panel",  "cloud",    "support",   "help",         "docs",       "root",
    "localhost",     "play",   "mc",       "minecraft", "test",         "dev",        "staging",
    "app",           "auth",   "login",    "account",   "billing",      "static",     "cdn",
    "assets",        "edge",   "sites",    "web",       "web-fallback", "website",    "relays",
    "node",          "nodes",  "official", "security",  "abuse",        "postmaster", "hostmaster",
    "webmaster",     "noc",    "email",    "ns3",       "ns4",          "acme",       "korvale-relay",
    "korvale-cloud",
};

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[a-z0-9][a-z0-9-]{1,30}[a-z0-9]$
bool matchesNamePattern(std::string_view s) {
  // One first, one last and 1 to 30 middle characters make 3 to 32. The check also keeps front()
  // and back() off an empty text.
  if (s.size() < 3 || s.size() > 32) return false;
  if (!isLowerAlnum(s.front()) || !isLowerAlnum(s.back())) return false;
  return std::all_of(s.begin() + 1, s.end() - 1, [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// ^(nyc|sfo|ams|sgp|lon|fra|tor|blr|syd|atl)[0-9]*$
bool matchesLocationPattern(std::string_view s) {
  static constexpr std::string_view kLocations[] = {"nyc", "sfo", "ams", "sgp", "lon",
                                                    "fra", "tor", "blr", "syd", "atl"};
  if (s.size() < 3) return false;
  if (std::find(std::begin(kLocations), std::end(kLocations), s.substr(0, 3)) == std::end(kLocations)) return false;
  // No digits at all also match: nyc and nyc3 are both reserved, while nyc-3 and nyc3a are not.
  return std::all_of(s.begin() + 3, s.end(), isDigit);
}

}  // namespace

std::string LowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

NameCheck CheckName(std::string_view requested) {
  std::string name = LowerASCII(std::string(requested));
  // Moves name into the answer, so nothing may read name after a call; each call below is
  // therefore a return.
  auto verdict = [&](std::string_view result) { return NameCheck{std::move(name), std::string(result)}; };
  if (!matchesNamePattern(name)) return verdict(name_check::kInvalid);
  // Hyphens in third and fourth place mark encoded labels, such as the xn-- of internationalised
  // names. ab--c is refused here, a-b--c is not.
  if (name.size() >= 4 && name[2] == '-' && name[3] == '-') return verdict(name_check::kInvalid);
  if (kReservedNames.contains(name)) return verdict(name_check::kReserved);
  if (matchesLocationPattern(name)) return verdict(name_check::kReserved);
  return verdict(name_check::kOk);
}

}  // namespace protocol
