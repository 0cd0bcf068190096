/*
 * Translates message kinds to their wire words and back by scanning one table, so that both
 * directions agree. A kind without a row in kKinds would be written with an empty Type and its
 * word read as kUnknown.
 */
#include "protocol/vocabulary.h"

#include <utility>

namespace protocol {
namespace {

constexpr std::pair<Kind, std::string_view> kKinds[] = {
    {Kind::kHello, "hello"},   {Kind::kWelcome, "welcome"}, {Kind::kError, "error"},   {Kind::kPing, "ping"},
    {Kind::kPong, "pong"},     {Kind::kOpen, "open"},       {Kind::kAttach, "attach"}, {Kind::kAttached, "attached"},
    {Kind::kReject, "reject"}, {Kind::kBye, "bye"},
};

}  // namespace

std::string_view WireName(Kind kind) {
  for (const auto& [k, name] : kKinds) {
    if (k == kind) return name;
  }
  return {};
}

Kind KindOf(std::string_view type) {
  for (const auto& [k, name] : kKinds) {
    if (name == type) return k;
  }
  return Kind::kUnknown;
}

Message NewMessage(Kind kind) {
  Message m;
  m.Type = WireName(kind);
  return m;
}

}  // namespace protocol
