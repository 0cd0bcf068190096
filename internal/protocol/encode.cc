// Writing messages: a small encoder that emits the keys in record order and
// leaves out empty fields.
#include <cstdio>

#include "protocol/message.h"

namespace protocol {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// A JSON string; bytes that are not valid UTF-8 become U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }

  void text(const char* key, std::string_view value, bool always = false) {
    if (value.empty() && !always) return;
    this->key(key);
    appendString(out_, value);
  }
  void integer(const char* key, int64_t value) {
    if (value == 0) return;
    this->key(key);
    out_ += std::to_string(value);
  }
  void key(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void appendTunnels(std::string& out, const std::vector<TunnelState>& tunnels) {
  out += '[';
  for (size_t i = 0; i < tunnels.size(); ++i) {
    if (i > 0) out += ',';
    ObjectWriter o(out);
    o.text("tunnel_id", tunnels[i].TunnelID, true);
    o.text("status", tunnels[i].Status, true);
    o.text("message", tunnels[i].Message);
  }
  out += ']';
}

}  // namespace

const errors::Error& ErrLineTooLong = errors::Error::Sentinel("protocol: line exceeds 4096 bytes");

errors::Result<std::string> Encode(const Message& m) {
  std::string out;
  {
    ObjectWriter o(out);
    o.text("type", m.Type, true);
    o.integer("version", m.Version);
    o.text("token", m.Token);
    o.text("local_name", m.LocalName);
    o.text("name", m.Name);
    o.text("tunnel_id", m.TunnelID);
    o.text("public_host", m.PublicHost);
    o.integer("public_port", m.PublicPort);
    o.integer("max_ips", m.MaxIPs);
    o.integer("heartbeat_interval", m.HeartbeatInterval);
    o.text("public_name", m.PublicName);
    o.text("name_status", m.NameStatus);
    o.integer("name_port", m.NamePort);
    o.text("conn_id", m.ConnID);
    o.text("remote_addr", m.RemoteAddr);
    o.integer("ts", m.TS);
    o.text("agent_id", m.AgentID);
    o.text("agent_version", m.AgentVersion);
    o.text("platform", m.Platform);
    o.text("node", m.Node);
    o.text("proto", m.Proto);
    if (!m.Tunnels.empty()) {
      o.key("tunnels");
      appendTunnels(out, m.Tunnels);
    }
    o.text("secret", m.Secret);
    o.text("player", m.Player);
    o.text("code", m.Code);
    o.text("message", m.Message);
  }
  if (out.size() + 1 > kMaxLineBytes) return errors::Fail(ErrLineTooLong);
  out += '\n';
  return out;
}

errors::Status WriteMessage(platform::Writer& w, const Message& m) {
  auto line = Encode(m);
  if (!line) return errors::Fail(line.error());
  return w.Write(platform::AsBytes(*line));
}

}  // namespace protocol
