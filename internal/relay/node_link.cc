/*
 * Writes and checks the signed line of JSON that one node of a fleet sends another. Both
 * directions compute the mac through covered, over the field values and not the JSON text, so key
 * order and spacing do not matter. A new field has to go into covered, EncodeForward and
 * DecodeForward together, or it travels unsigned or the macs differ.
 */
#include "relay/node_link.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "relay/ids.h"

namespace relay {
namespace {

using nlohmann::json;

std::string hex(std::string_view bytes) {
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (char c : text.substr(i, 2)) {
      // Upper case is refused, as Hex writes lower case. 2f gives 2, then 2 * 16 + 15 = 47. An
      // empty text gives an empty string, not a failure.
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    out += static_cast<char>(value);
  }
  return out;
}

// What the mac covers: each field, length first, so that no two lines share it.
std::string covered(const ForwardLine& f) {
  std::string out;
  for (const std::string& field :
       {f.kind, f.name, f.tunnel, std::to_string(f.port), f.node, std::to_string(f.time), f.proxy}) {
    // Name ab with tunnel c gives 2:ab;1:c; while a with bc gives 1:a;2:bc; so moving a letter
    // between fields changes the text.
    out += std::to_string(field.size()) + ":" + field + ";";
  }
  return out;
}

std::string mac(const ForwardLine& f, std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string text = covered(f);
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

errors::Error refused(const std::string& why) { return errors::Error::New("forward refused: " + why); }

}  // namespace

std::string EncodeForward(const ForwardLine& f, std::string_view secret) {
  json line = {{"type", "forward"}, {"kind", f.kind}, {"name", f.name}, {"tunnel", f.tunnel},
               {"port", f.port},    {"node", f.node}, {"time", f.time}, {"proxy", hex(f.proxy)}};
  line["mac"] = hex(mac(f, secret));
  return line.dump() + "\n";
}

errors::Result<ForwardLine> DecodeForward(std::string_view line, std::string_view secret, int64_t now) {
  auto j = json::parse(line, nullptr, false);
  if (!j.is_object() || j.value("type", "") != "forward") return errors::Fail(refused("not a forward line"));
  ForwardLine f;
  f.kind = j.value("kind", "");
  f.name = j.value("name", "");
  f.tunnel = j.value("tunnel", "");
  f.port = j.contains("port") && j["port"].is_number_integer() ? j["port"].get<int>() : 0;
  f.node = j.value("node", "");
  f.time = j.contains("time") && j["time"].is_number_integer() ? j["time"].get<int64_t>() : 0;
  auto proxy = unhex(j.value("proxy", ""));
  auto given = unhex(j.value("mac", ""));
  if (!proxy || !given) return errors::Fail(refused("not hex"));
  f.proxy = *proxy;
  std::string expected = mac(f, secret);
  // The sizes are compared first, as CRYPTO_memcmp reads expected.size() bytes of both; a missing
  // mac decodes to an empty string and fails here.
  if (given->size() != expected.size() || CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0) {
    return errors::Fail(refused("the mac does not match: not a node of this fleet"));
  }
  // Judged after the mac, which covers the time; a line exactly kForwardWindowSeconds away still
  // passes.
  if (f.time < now - kForwardWindowSeconds || f.time > now + kForwardWindowSeconds) {
    return errors::Fail(refused("its time is " + std::to_string(f.time - now) + " s from ours"));
  }
  if (f.kind != kForwardPlayer && f.kind != kForwardData) return errors::Fail(refused("no such kind: " + f.kind));
  return f;
}

std::string FleetConnId(const std::string& node, const std::string& id) { return node + "/" + id; }

std::string NodeOfConnId(std::string_view conn_id) {
  // The last slash is the one FleetConnId put in as long as the id has none, so a/b/7 gives the
  // node a/b.
  size_t slash = conn_id.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(conn_id.substr(0, slash));
}

}  // namespace relay
