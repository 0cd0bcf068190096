// Reading messages: line framing over the buffered reader, then the JSON rules
// of the protocol (integers only, null as a missing key, unknown keys skipped,
// the last of a repeated key, nothing after the value).
#include <nlohmann/json.hpp>

#include <limits>

#include "protocol/message.h"

namespace protocol {
namespace {

using nlohmann::json;
using platform::BufferedReader;

const errors::Error ErrNoType = errors::Error::Sentinel("protocol: message without type");

errors::Error invalidJson(std::string reason) {
  return errors::Wrap("protocol: invalid json", errors::Error::New(std::move(reason)));
}

// The parser keeps non-negative integers unsigned.
bool fitsInt64(const json& v) {
  return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

std::string kindOf(const json& v) {
  if (v.is_number_float()) return "a fraction or exponent";
  if (v.is_number_unsigned()) return "a number beyond 64 bits";
  return v.type_name();
}

// Applies one value to a field; null leaves the field as it is.
struct FieldReader {
  std::string error;

  void text(const char* key, const json& v, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return fail(key, "text", v);
    out = v.get_ref<const std::string&>();
  }
  void integer(const char* key, const json& v, int64_t& out) {
    if (v.is_null()) return;
    if (!v.is_number_integer() || (v.is_number_unsigned() && !fitsInt64(v))) return fail(key, "an integer", v);
    out = v.get<int64_t>();
  }
  void fail(const char* key, const char* want, const json& v) {
    if (error.empty()) error = std::string("key \"") + key + "\": want " + want + ", got " + kindOf(v);
  }
};

using TextField = std::string Message::*;
using IntField = int64_t Message::*;

struct TextKey { const char* key; TextField field; };
struct IntKey { const char* key; IntField field; };

constexpr TextKey kTextKeys[] = {
    {"type", &Message::Type},           {"token", &Message::Token},
    {"local_name", &Message::LocalName}, {"name", &Message::Name},
    {"tunnel_id", &Message::TunnelID},  {"public_host", &Message::PublicHost},
    {"public_name", &Message::PublicName}, {"name_status", &Message::NameStatus},
    {"conn_id", &Message::ConnID},      {"remote_addr", &Message::RemoteAddr},
    {"agent_id", &Message::AgentID},    {"agent_version", &Message::AgentVersion},
    {"platform", &Message::Platform},   {"node", &Message::Node},
    {"proto", &Message::Proto},         {"secret", &Message::Secret},
    {"player", &Message::Player},       {"code", &Message::Code},
    {"message", &Message::Message},
};
constexpr IntKey kIntKeys[] = {
    {"version", &Message::Version},     {"public_port", &Message::PublicPort},
    {"max_ips", &Message::MaxIPs},      {"heartbeat_interval", &Message::HeartbeatInterval},
    {"name_port", &Message::NamePort},  {"ts", &Message::TS},
};

void readTunnels(FieldReader& r, const json& v, std::vector<TunnelState>& out) {
  if (v.is_null()) return;
  if (!v.is_array()) return r.fail("tunnels", "an array", v);
  std::vector<TunnelState> tunnels;
  for (const json& item : v) {
    TunnelState t;
    if (!item.is_null()) {  // a null element is an empty state
      if (!item.is_object()) return r.fail("tunnels", "objects", item);
      for (const auto& [key, value] : item.items()) {
        if (key == "tunnel_id") r.text("tunnel_id", value, t.TunnelID);
        else if (key == "status") r.text("status", value, t.Status);
        else if (key == "message") r.text("message", value, t.Message);
      }
    }
    tunnels.push_back(std::move(t));
  }
  out = std::move(tunnels);
}

errors::Result<Message> fromJson(const json& doc) {
  Message m;
  if (doc.is_null()) return m;
  if (!doc.is_object()) return errors::Fail(invalidJson("want an object, got " + kindOf(doc)));
  FieldReader r;
  for (const auto& [key, value] : doc.items()) {
    bool known = false;
    for (const TextKey& k : kTextKeys) {
      if (key == k.key) { r.text(k.key, value, m.*k.field); known = true; break; }
    }
    if (known) continue;
    for (const IntKey& k : kIntKeys) {
      if (key == k.key) { r.integer(k.key, value, m.*k.field); known = true; break; }
    }
    if (!known && key == "tunnels") readTunnels(r, value, m.Tunnels);
  }
  if (!r.error.empty()) return errors::Fail(invalidJson(r.error));
  return m;
}

// The parser's message without its "[json.exception...] " tag.
std::string parseReason(const json::exception& e) {
  std::string what = e.what();
  if (size_t tag = what.find("] "); what.starts_with("[json.exception") && tag != std::string::npos) {
    return what.substr(tag + 2);
  }
  return what;
}

}  // namespace

errors::Result<Message> DecodeLine(std::string_view line) {
  // The parser would skip a byte-order mark; the protocol allows only white space.
  if (line.starts_with("\xEF\xBB\xBF")) return errors::Fail(invalidJson("unexpected byte-order mark"));
  json doc;
  try {
    doc = json::parse(line);  // strict: anything after the one value is an error
  } catch (const json::exception& e) {
    return errors::Fail(invalidJson(parseReason(e)));
  }
  auto m = fromJson(doc);
  if (!m) return m;
  if (m->Type.empty()) return errors::Fail(ErrNoType);
  return m;
}

namespace {

// One line without its CR and LF bytes; never more than kMaxLineBytes held.
errors::Result<std::string> readLine(BufferedReader& r) {
  std::string line;
  size_t count = 0;
  for (;;) {
    BufferedReader::Chunk chunk = r.ReadUntilLF();
    count += chunk.bytes.size();
    if (count > kMaxLineBytes) return errors::Fail(ErrLineTooLong);
    line.append(reinterpret_cast<const char*>(chunk.bytes.data()), chunk.bytes.size());
    switch (chunk.outcome) {
      case BufferedReader::Outcome::kFound:
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
      case BufferedReader::Outcome::kFull:
        continue;
      case BufferedReader::Outcome::kEnd:
        return errors::Fail(count == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF);
      case BufferedReader::Outcome::kFailed:
        return errors::Fail(*chunk.error);
    }
  }
}

}  // namespace

errors::Result<Message> ReadMessage(BufferedReader& r) {
  auto line = readLine(r);
  if (!line) return errors::Fail(line.error());
  return DecodeLine(*line);
}

}  // namespace protocol
