// The relay's door: the connections that have not said what they are yet
// (control or data). Each costs a descriptor, its TLS session and a wait
// until its first line, so there is a cap on them, and a cap per source
// (an address, or an IPv6 /64), so that one source that opens connections
// and sends nothing cannot shut the door to everyone else. When the door is
// full, the oldest connection that has sent nothing makes room for the new
// one (the oldest of all when every one has); when a source has its fill,
// its own oldest silent connection does: an agent's connections speak at
// once, so what waits silent longest is the noise, even where the agent
// shares its address with it. A connection still in its TLS handshake has
// spoken, and stays while silent ones come and go.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/tcp_conn.h"

namespace relay {

// Connections before their first line, at most (each waits on a loop: a
// descriptor and some memory; a flood from many sources must open this
// many to push out a connection that has not spoken yet), and from one
// source.
inline constexpr size_t kMaxUnidentified = 1024;
inline constexpr int kMaxUnidentifiedPerSource = 32;

class Door {
 public:
  explicit Door(size_t capacity = kMaxUnidentified, int per_source = kMaxUnidentifiedPerSource)
      : capacity_(capacity), per_source_cap_(per_source) {}

  struct Entry;
  using Ticket = std::shared_ptr<Entry>;

  struct Admission {
    Ticket ticket;                  // null: turned away (conn is left alone)
    std::string pushed_out;         // the source of the connection that made room, if one did
    std::string pushed_out_remote;  // and its peer address
  };
  // Lets conn from source in. When source has its fill, its oldest silent
  // connection makes room; when it has none (all are in their handshakes),
  // conn is turned away. When the door is full, the oldest silent
  // connection of any source makes room.
  Admission Admit(std::shared_ptr<platform::TcpConn> conn, const std::string& source);
  // The connection has sent its first bytes. False when it was pushed out
  // meanwhile: it is closed, and goes.
  bool Spoke(const Ticket& ticket);
  // The connection has said what it is, or gone: its place is free.
  void Leave(const Ticket& ticket);

  size_t waiting() const;

  // A connection's place inside, given back when the place goes.
  class Place {
   public:
    Place(Door& door, Ticket ticket) : door_(door), ticket_(std::move(ticket)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { door_.Leave(ticket_); }
    const Ticket& ticket() const { return ticket_; }

   private:
    Door& door_;
    const Ticket ticket_;
  };

 private:
  // The oldest silent connection, moving those found to have spoken meanwhile
  // to spoken_; the oldest of all when none is silent.
  Entry& pushOutCandidateLocked();
  // The oldest silent connection of source, or null.
  Entry* silentOfSourceLocked(const std::string& source);
  void markSpokenLocked(Entry& entry);
  void removeLocked(Entry& entry);

  const size_t capacity_;
  const int per_source_cap_;
  mutable std::mutex mu_;  // guards everything below and every Entry
  // Oldest first, those that have sent nothing yet and those that have.
  std::list<Ticket> silent_, spoken_;
  std::map<std::string, int> per_source_;
};

struct Door::Entry {
  std::shared_ptr<platform::TcpConn> conn;
  std::string source;
  std::list<Ticket>::iterator at;  // in silent_, or in spoken_ once it spoke
  bool spoke = false;
  bool inside = true;  // false once it left or was pushed out
};

}  // namespace relay
