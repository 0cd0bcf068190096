// The client's settings, as the front end fills them in.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "logging/logger.h"
#include "platform/net/conn.h"
#include "platform/task/context.h"
#include "platform/tls/cert_pool.h"
#include "protocol/message.h"

namespace client {

struct Config {
  std::string Server;     // relay "host:port"
  std::string Local;      // local game server "host:port"
  std::string Name;       // display name, sent as local_name
  std::string Subdomain;  // requested hostname, sent as name
  bool TLS = false;
  std::string TLSServerName;                          // empty: the host part of Server
  std::shared_ptr<const platform::CertPool> RootCAs;  // null: the system's roots
  std::string TokenFile;                              // empty: the token lives in memory only
  std::shared_ptr<logging::Logger> Logger;            // null: the default logger
  std::function<void(protocol::Message)> OnWelcome;   // may be empty
  std::string Token;                                  // used when no token file exists
  // Replaces the client's own relay dial, for control and data alike.
  std::function<errors::Result<platform::ConnPtr>(const platform::ContextPtr&)> Dial;
};

}  // namespace client
