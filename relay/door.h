// The relay's door: the connections that have not said what they are yet
// (control or data). Each costs a thread until its first line, so there is a
// cap on them, and a cap per address, so that one address that opens
// connections and sends nothing cannot shut the door to everyone else. When
// the door is full, the oldest waiting connection makes room for the new one:
// an agent's connections say what they are at once, so what waits longest is
// the noise.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/conn.h"

namespace relay {

// Connections before their first line, at most; and from one address.
inline constexpr size_t kMaxUnidentified = 256;
inline constexpr int kMaxUnidentifiedPerAddress = 32;

class Door {
 public:
  struct Entry;
  using Ticket = std::shared_ptr<Entry>;

  // Lets conn from host in, closing the oldest waiting connection when the
  // door is full; null when host has its fill already (conn is left alone).
  Ticket Admit(platform::ConnPtr conn, const std::string& host);
  // The connection has said what it is, or gone: its place is free.
  void Leave(const Ticket& ticket);

  size_t waiting() const;

 private:
  void removeLocked(Entry& entry);

  mutable std::mutex mu_;      // guards everything below and every Entry
  std::list<Ticket> waiting_;  // oldest first
  std::map<std::string, int> per_host_;
};

struct Door::Entry {
  platform::ConnPtr conn;
  std::string host;
  std::list<Ticket>::iterator at;
  bool inside = true;  // false once it left or was pushed out
};

}  // namespace relay
