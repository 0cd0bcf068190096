/*
 * Holds the connections still waiting to be identified in two lists, silent and spoken, with one
 * count per source over both. Admit picks who makes room and enters the newcomer under one hold of
 * mu_, and closes the one pushed out after releasing it; Spoke and Leave then act on the ticket it
 * returned. A ticket can outlive its place, so inside tells whether its list position still
 * counts.
 */
#include "relay/door.h"

namespace relay {

Door::Admission Door::Admit(std::shared_ptr<platform::TcpConn> conn, const std::string& source) {
  std::shared_ptr<platform::TcpConn> pushed_out;
  Admission admission;
  {
    std::lock_guard lock(mu_);
    Entry* out = nullptr;
    if (auto it = per_source_.find(source); it != per_source_.end() && it->second >= per_source_cap_) {
      out = silentOfSourceLocked(source);
      if (out == nullptr) return admission;
    } else if (silent_.size() + spoken_.size() >= capacity_) {
      out = &pushOutCandidateLocked();
    }
    if (out != nullptr) {
      // Held here because removeLocked drops the entry's own reference, and Close runs only once
      // the lock is released.
      pushed_out = out->conn;
      admission.pushed_out = out->source;
      admission.pushed_out_remote = out->conn->peer();
      removeLocked(*out);
    }
    admission.ticket = std::make_shared<Entry>(Entry{std::move(conn), source, {}, false, true});
    admission.ticket->at = silent_.insert(silent_.end(), admission.ticket);
    ++per_source_[source];
  }
  // Its handshake or first read fails now, and it ends.
  if (pushed_out) pushed_out->Close();
  return admission;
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

// A walk of at most the door's capacity, only when a source is at its cap.
Door::Entry* Door::silentOfSourceLocked(const std::string& source) {
  for (auto it = silent_.begin(); it != silent_.end();) {
    // Steps on before marking: splice takes the node into spoken_, and the walk would go on in
    // that list.
    Entry& entry = **it++;
    if (entry.source != source) continue;
    if (!entry.conn->HasUnread()) return &entry;
    markSpokenLocked(entry);
  }
  return nullptr;
}

void Door::markSpokenLocked(Entry& entry) {
  if (entry.spoke) return;
  // Splicing keeps entry.at valid, so removeLocked can still erase by it, from the list that spoke
  // names.
  spoken_.splice(spoken_.end(), silent_, entry.at);
  entry.spoke = true;
}

void Door::removeLocked(Entry& entry) {
  entry.inside = false;
  if (--per_source_[entry.source] == 0) per_source_.erase(entry.source);
  entry.conn.reset();
  (entry.spoke ? spoken_ : silent_).erase(entry.at);
}

}  // namespace relay
