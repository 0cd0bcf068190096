#include "relay/door.h"

namespace relay {

Door::Ticket Door::Admit(std::shared_ptr<platform::TcpConn> conn, const std::string& host) {
  std::shared_ptr<platform::TcpConn> pushed_out;
  Ticket ticket;
  {
    std::lock_guard lock(mu_);
    if (per_host_[host] >= kMaxUnidentifiedPerAddress) return nullptr;
    if (silent_.size() + spoken_.size() >= capacity_) {
      Entry& out = pushOutCandidateLocked();
      pushed_out = out.conn;
      removeLocked(out);
    }
    ticket = std::make_shared<Entry>(Entry{std::move(conn), host, {}, false, true});
    ticket->at = silent_.insert(silent_.end(), ticket);
    ++per_host_[host];
  }
  // Its handshake or first read fails now, and it ends.
  if (pushed_out) pushed_out->Close();
  return ticket;
}

bool Door::Spoke(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  if (!ticket->inside) return false;
  markSpokenLocked(*ticket);
  return true;
}

void Door::Leave(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  if (ticket->inside) removeLocked(*ticket);
}

size_t Door::waiting() const {
  std::lock_guard lock(mu_);
  return silent_.size() + spoken_.size();
}

// A connection's first bytes may wait unseen while its loop is busy: the
// socket itself tells.
Door::Entry& Door::pushOutCandidateLocked() {
  while (!silent_.empty() && silent_.front()->conn->HasUnread()) markSpokenLocked(*silent_.front());
  return silent_.empty() ? *spoken_.front() : *silent_.front();
}

void Door::markSpokenLocked(Entry& entry) {
  if (entry.spoke) return;
  spoken_.splice(spoken_.end(), silent_, entry.at);
  entry.spoke = true;
}

void Door::removeLocked(Entry& entry) {
  entry.inside = false;
  if (--per_host_[entry.host] == 0) per_host_.erase(entry.host);
  entry.conn.reset();
  (entry.spoke ? spoken_ : silent_).erase(entry.at);
}

}  // namespace relay
