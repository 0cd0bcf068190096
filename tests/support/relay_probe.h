// What a test asks of a running relay from outside: its admin pages, a
// player by name, and when it logged a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/net/conn.h"

namespace testsupport {

struct AdminPage {
  int status = 0;  // 0 when it did not answer
  std::string body;
};

// One request to the admin listener at address.
AdminPage AdminRequest(const std::string& address, const std::string& method, const std::string& path);
// GET path, as "STATUS BODY" ("200 ready\n"), or "no answer".
std::string AdminGet(const std::string& address, const std::string& path);
// The value of an unlabelled or labelled sample on a /metrics page; -1 without it.
double MetricSample(const std::string& page, const std::string& series);

// The bytes a player by name sends first: the game's handshake for host,
// then a login's start.
std::string PlayerHello(const std::string& host);
// What comes back when PlayerHello(host) is sent to the name listener at
// names: the bytes until the relay closes or as many as were sent arrive
// (an echo server behind the tunnel), within 10 s; "no connection" when it
// cannot connect.
std::string PlayByName(const std::string& names, const std::string& host);

// What conn sends until it closes or limit bytes have come, within 10 s.
std::string ReadUpTo(platform::Conn& conn, size_t limit = SIZE_MAX);

// When the first log line holding text was written, by its time= field;
// time_point::max() without one.
std::chrono::system_clock::time_point LoggedAt(const std::string& log, const std::string& text);

}  // namespace testsupport
