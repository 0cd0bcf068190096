// Names: which tunnel holds NAME.<domain>. A name is held for its token, as
// a port is: across the agent's restarts, the relay's (the state file keeps
// it), and its grace.
#include "protocol/names.h"
#include "protocol/vocabulary.h"
#include "relay/relay.h"

namespace relay {

std::string Relay::claimName(const std::shared_ptr<Tunnel>& tunnel, const std::string& requested, bool& changed) {
  Tunnel& t = *tunnel;
  changed = false;
  if (requested.empty()) return "";  // keeps the name it has
  if (opt_.Domain.empty()) return std::string(protocol::name_status::kUnsupported);
  // The agent's own rules, so that the two never differ.
  protocol::NameCheck check = protocol::CheckName(requested);
  if (check.result != protocol::name_check::kOk) return check.result;
  if (opt_.Reserved.contains(check.name)) return std::string(protocol::name_check::kReserved);
  std::lock_guard lock(mu_);
  if (auto it = by_name_.find(check.name); it != by_name_.end()) {
    if (it->second.get() == &t) return std::string(protocol::name_status::kOk);
    return std::string(protocol::name_status::kTaken);  // its holder's agent may be away: the name waits for it
  }
  releaseNameLocked(t);
  t.name = check.name;
  by_name_[t.name] = tunnel;
  changed = true;
  return std::string(protocol::name_status::kOk);
}

void Relay::releaseNameLocked(Tunnel& t) {
  if (t.name.empty()) return;
  if (auto it = by_name_.find(t.name); it != by_name_.end() && it->second.get() == &t) by_name_.erase(it);
  t.name.clear();
}

}  // namespace relay
