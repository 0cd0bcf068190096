/*
 * Talks to a running relay over TCP and picks facts out of text. AdminRequest and PlayByName each
 * dial, write one request and collect the answer with ReadUpTo; the first parses it, the second
 * returns it as it came. MetricSample and LoggedAt only search text the caller already holds.
 * Failures come back as marker values.
 */
#include "support/relay_probe.h"

#include <cstdio>
#include <ctime>
#include <regex>

#include "platform/net/dial.h"
#include "support/game_bytes.h"

namespace testsupport {

using namespace std::chrono_literals;

AdminPage AdminRequest(const std::string& address, const std::string& method, const std::string& path) {
  auto conn = platform::DialTcp(platform::Context::Background(), address, 5s);
  if (!conn) return {};
  if (!(*conn)->Write(platform::AsBytes(method + " " + path + " HTTP/1.1\r\nHost: admin\r\n\r\n"))) return {};
  // No length header is consulted: the reply ends when the relay closes or the read deadline
  // passes.
  std::string text = ReadUpTo(**conn);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("^HTTP/1\\.1 (\\d{3}) "))) return {};
  size_t body = text.find("\r\n\r\n");
  return {std::stoi(m[1]), body == std::string::npos ? "" : text.substr(body + 4)};
}

std::string AdminGet(const std::string& address, const std::string& path) {
  AdminPage page = AdminRequest(address, "GET", path);
  return page.status == 0 ? "no answer" : std::to_string(page.status) + " " + page.body;
}

double MetricSample(const std::string& page, const std::string& series) {
  // The newline and the space pin the whole series name, so "conns" does not match "conns_total
  // 3". They are also the 2 skipped below to reach the number.
  size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + series.size() + 2));
}

std::string ReadUpTo(platform::Conn& conn, size_t limit) {
  // Set once, so the 10 s cover the whole loop and not each read.
  conn.SetReadDeadline(platform::After(10s));
  std::string text;
  std::byte buf[4096];
  while (text.size() < limit) {
    auto n = conn.Read(buf);
    // End of stream, timeout and error look alike to the caller: the text so far is returned.
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
  return text;
}

std::string PlayerHello(const std::string& host) { return GameHandshake(host) + "login start"; }

std::string PlayByName(const std::string& names, const std::string& host) {
  auto conn = platform::DialTcp(platform::Context::Background(), names, 5s);
  if (!conn) return "no connection";
  std::string hello = PlayerHello(host);
  if (!(*conn)->Write(platform::AsBytes(hello))) return "write failed";
  return ReadUpTo(**conn, hello.size());
}

std::chrono::system_clock::time_point LoggedAt(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  // Searches backwards from the match, for the nearest time= before it.
  size_t line = at == std::string::npos ? std::string::npos : log.rfind("time=", at);
  std::tm t{};
  int millis = 0;
  if (line == std::string::npos || std::sscanf(log.c_str() + line, "time=%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon,
                                               &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &millis) != 7) {
    return std::chrono::system_clock::time_point::max();
  }
  // std::tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2. timegm then reads
  // the fields as UTC, as the Z says, whatever the local zone.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&t)) + std::chrono::milliseconds(millis);
}

}  // namespace testsupport
