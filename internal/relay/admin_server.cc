/*
 * Answers simple HTTP/1.1 requests from a single thread. Start opens the listener and runs serve,
 * which takes one connection at a time; answer reads the head, parses its first line and asks the
 * page function for the reply. A slow page function therefore holds up every later client.
 * Destruction closes the listener first, which makes Accept fail with ErrClosed and ends serve,
 * and only then waits for the thread.
 */
#include "relay/admin_server.h"

#include "platform/task/sleep.h"

namespace relay {
namespace {

std::string_view reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Reads up to the blank line that ends the head; empty when the client sent
// none in time, or more than a head may hold.
std::string readHead(platform::TcpConn& conn) {
  // Set once, before the loop, so the limit covers the whole head; a client sending a byte at a
  // time gains no extra time.
  conn.SetReadDeadline(platform::After(kAdminRequestTimeout));
  std::string head;
  std::byte buf[1024];
  // Searches all that has arrived, since the blank line may be split between two reads. Bare LF
  // line ends are accepted as well as CRLF.
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() > kAdminRequestBytes) return {};
    auto n = conn.Read(buf);
    if (!n) return {};
    head.append(reinterpret_cast<const char*>(buf), *n);
  }
  return head;
}

}  // namespace

// Cuts the first line at its first two spaces: "GET /metrics?x=1 HTTP/1.1" gives the method GET
// and the path /metrics.
errors::Result<RequestLine> ParseRequestLine(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t first = line.find(' ');
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // A missing first space shows up here too, as second is then npos. A third space fails the
  // version test: "GET /a b HTTP/1.1" leaves "b HTTP/1.1".
  if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/1.")) {
    return errors::Fail(errors::Error::New("not an HTTP/1 request line"));
  }
  std::string_view path = line.substr(first + 1, second - first - 1);
  path = path.substr(0, path.find('?'));
  if (!path.starts_with('/')) return errors::Fail(errors::Error::New("the path is not absolute"));
  return RequestLine{std::string(line.substr(0, first)), std::string(path)};
}

errors::Result<std::unique_ptr<AdminServer>> AdminServer::Start(const std::string& address, AdminPages pages) {
  auto listener = platform::TcpListener::Listen(address);
  if (!listener) return errors::Fail(errors::Wrap("admin listener", listener.error()));
  std::unique_ptr<AdminServer> server(new AdminServer(std::move(*listener), std::move(pages)));
  // The thread holds a plain pointer to the server, which stays valid because the destructor waits
  // for the thread.
  if (auto started = server->thread_.Go([s = server.get()] { s->serve(); }); !started) {
    return errors::Fail(errors::Wrap("admin listener", started.error()));
  }
  return server;
}

AdminServer::~AdminServer() {
  listener_->Close();
  thread_.Wait();
}

void AdminServer::serve() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (errors::Is(conn.error(), errors::ErrClosed)) return;
      platform::SleepFor(platform::Context::Background(), 100ms);  // out of descriptors: let some go
      continue;
    }
    answer(**conn);
    (*conn)->Close();
  }
}

void AdminServer::answer(platform::TcpConn& conn) {
  std::string head = readHead(conn);
  if (head.empty()) return;  // nothing to answer
  AdminReply reply;
  auto request = ParseRequestLine(head);
  bool head_only = request && request->method == "HEAD";
  if (!request) {
    reply = {400, "text/plain; charset=utf-8", "bad request\n"};
  } else if (request->method != "GET" && !head_only) {
    reply = {405, "text/plain; charset=utf-8", "only GET\n"};
  } else {
    reply = pages_(request->path);
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  out += reasonOf(reply.status);
  out += "\r\nContent-Type: " + reply.content_type + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  // A HEAD reply keeps the Content-Length of the body that GET would send, but leaves the body
  // out.
  if (!head_only) out += reply.body;
  conn.SetWriteDeadline(platform::After(kAdminRequestTimeout));
  (void)conn.Write(platform::AsBytes(out));
}

}  // namespace relay
