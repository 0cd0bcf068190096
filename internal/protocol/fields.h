// The record's fields with their JSON keys, in wire order: the one list that
// both the encoder and the decoder read.
#pragma once

#include <string_view>

#include "protocol/message.h"

namespace protocol {

struct Field {
  enum class Type { kText, kInteger, kTunnels };
  std::string_view key;
  Type type;
  std::string Message::*text = nullptr;  // kText
  int64_t Message::*integer = nullptr;   // kInteger
  bool always = false;                   // written even when empty
};

namespace fields {
constexpr Field Text(std::string_view key, std::string Message::*member, bool always = false) {
  return {key, Field::Type::kText, member, nullptr, always};
}
constexpr Field Integer(std::string_view key, int64_t Message::*member) {
  return {key, Field::Type::kInteger, nullptr, member};
}
}  // namespace fields

inline constexpr Field kMessageFields[] = {
    fields::Text("type", &Message::Type, /*always=*/true),
    fields::Integer("version", &Message::Version),
    fields::Text("token", &Message::Token),
    fields::Text("local_name", &Message::LocalName),
    fields::Text("name", &Message::Name),
    fields::Text("tunnel_id", &Message::TunnelID),
    fields::Text("public_host", &Message::PublicHost),
    fields::Integer("public_port", &Message::PublicPort),
    fields::Integer("max_ips", &Message::MaxIPs),
    fields::Integer("heartbeat_interval", &Message::HeartbeatInterval),
    fields::Text("public_name", &Message::PublicName),
    fields::Text("name_status", &Message::NameStatus),
    fields::Integer("name_port", &Message::NamePort),
    fields::Text("conn_id", &Message::ConnID),
    fields::Text("remote_addr", &Message::RemoteAddr),
    fields::Integer("ts", &Message::TS),
    fields::Text("agent_id", &Message::AgentID),
    fields::Text("agent_version", &Message::AgentVersion),
    fields::Text("platform", &Message::Platform),
    fields::Text("node", &Message::Node),
    fields::Text("proto", &Message::Proto),
    {"tunnels", Field::Type::kTunnels},
    fields::Text("secret", &Message::Secret),
    fields::Text("player", &Message::Player),
    fields::Text("code", &Message::Code),
    fields::Text("message", &Message::Message),
};

// The text fields of each element of `tunnels`, in wire order.
struct TunnelField {
  std::string_view key;
  std::string TunnelState::*text;
  bool always;
};
inline constexpr TunnelField kTunnelFields[] = {
    {"tunnel_id", &TunnelState::TunnelID, true},
    {"status", &TunnelState::Status, true},
    {"message", &TunnelState::Message, false},
};

// The field with key, or null for a key the record does not have.
constexpr const Field* FindField(std::string_view key) {
  for (const Field& f : kMessageFields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}
constexpr const TunnelField* FindTunnelField(std::string_view key) {
  for (const TunnelField& f : kTunnelFields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

}  // namespace protocol
