// AdminServer: the relay's admin listener, a small HTTP/1.1 server for
// health checks and scrapers. One thread serves one request at a time and
// closes each connection after its answer; a request must arrive whole
// within kAdminRequestTimeout and kAdminRequestBytes, so a client that
// stalls holds the listener that long at most. Only GET (and HEAD) are
// answered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/net/tcp_listener.h"
#include "platform/task/tasks.h"

namespace relay {

using namespace std::chrono_literals;

inline constexpr platform::Duration kAdminRequestTimeout = 2s;
inline constexpr size_t kAdminRequestBytes = size_t{8} * 1024;

struct AdminReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// The answer for a path (the query, if any, cut off).
using AdminPages = std::function<AdminReply(std::string_view path)>;

class AdminServer {
 public:
  static errors::Result<std::unique_ptr<AdminServer>> Start(const std::string& address, AdminPages pages);
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;
  // Stops listening and waits for the request being answered.
  ~AdminServer();

  const std::string& address() const { return listener_->address(); }

 private:
  AdminServer(std::unique_ptr<platform::TcpListener> listener, AdminPages pages)
      : listener_(std::move(listener)), pages_(std::move(pages)) {}
  void serve();
  void answer(platform::TcpConn& conn);

  std::unique_ptr<platform::TcpListener> listener_;
  AdminPages pages_;
  platform::TaskGroup thread_;
};

// The request line's method and path of an HTTP request head, or why not.
struct RequestLine {
  std::string method, path;
};
errors::Result<RequestLine> ParseRequestLine(std::string_view head);

}  // namespace relay
