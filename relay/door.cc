/*
 * Keeps waiting connections in arrival order with a count per host, both changed together under
 * one mutex, so the front of the list is the one to push out.
 */
#include "door.h"

namespace relay {

Door::Ticket Door::Admit(platform::ConnPtr conn, const std::string& host) {
  platform::ConnPtr pushed_out;
  Ticket ticket;
  {
    std::lock_guard lock(mu_);
    if (per_host_[host] >= kMaxUnidentifiedPerAddress) return nullptr;
    if (waiting_.size() >= kMaxUnidentified) {
      Ticket oldest = waiting_.front();
      pushed_out = oldest->conn;
      removeLocked(*oldest);
    }
    ticket = std::make_shared<Entry>(Entry{std::move(conn), host, {}, true});
    ticket->at = waiting_.insert(waiting_.end(), ticket);
    ++per_host_[host];
  }
  // Its thread's handshake or first read fails now, and it ends.
  if (pushed_out) pushed_out->Close();
  return ticket;
}

void Door::Leave(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  // An entry that Admit pushed out is already erased and uncounted, so removing it again would use
  // a dead iterator.
  if (ticket->inside) removeLocked(*ticket);
}

size_t Door::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void Door::removeLocked(Entry& entry) {
  entry.inside = false;
  if (--per_host_[entry.host] == 0) per_host_.erase(entry.host);
  entry.conn.reset();
  waiting_.erase(entry.at);
}

}  // namespace relay
