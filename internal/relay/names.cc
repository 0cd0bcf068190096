// Names: which tunnel holds NAME.<domain>. A name is held for its token, as
// a port is: across the agent's restarts, the relay's (the state file keeps
// it), and its grace.
#include "protocol/names.h"
#include "protocol/vocabulary.h"
#include "relay/refusal.h"
#include "relay/relay.h"

namespace relay {

errors::Result<std::string> Relay::claimName(const std::shared_ptr<Tunnel>& tunnel, const std::string& requested,
                                             bool& changed) {
  Tunnel& t = *tunnel;
  changed = false;
  if (requested.empty()) return std::string();  // keeps the name it has
  if (opt_.Domain.empty()) return std::string(protocol::name_status::kUnsupported);
  // The agent's own rules, so that the two never differ.
  protocol::NameCheck check = protocol::CheckName(requested);
  if (check.result != protocol::name_check::kOk) return check.result;
  if (opt_.Reserved.contains(check.name)) return std::string(protocol::name_check::kReserved);
  auto heldHere = [&]() -> std::optional<std::string> {
    auto it = by_name_.find(check.name);
    if (it == by_name_.end()) return std::nullopt;
    if (it->second.get() == &t) return std::string(protocol::name_status::kOk);
    return std::string(protocol::name_status::kTaken);  // its holder's agent may be away: the name waits for it
  };
  {
    std::lock_guard lock(mu_);
    if (auto held = heldHere(); held && (*held != protocol::name_status::kOk || !registry_)) return *held;
  }
  // In a fleet the registry decides (outside the lock: it asks etcd), also
  // for a name this node holds already, whose claim moves to this lease.
  if (registry_) {
    auto claimed = registry_->ClaimName(check.name, t.token_hash);
    if (!claimed) return errors::Fail(Refuse(kBusy, "this relay node cannot reach its fleet's registry"));
    if (!*claimed) return std::string(protocol::name_status::kTaken);
  }
  std::lock_guard lock(mu_);
  if (auto held = heldHere()) return *held;
  if (registry_ && !t.name.empty()) registry_->DropName(t.name, t.token_hash);  // the old name is free for others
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
