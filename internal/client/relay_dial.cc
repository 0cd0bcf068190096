// Connecting to the relay: Config.Dial when given, else TCP, with TLS on top
// when configured. Errors pass through unwrapped.
#include "client/client.h"
#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/tls/cert_pool.h"
#include "platform/tls/tls.h"

namespace client {

errors::Result<std::shared_ptr<platform::TlsClient>> Client::tlsClient() {
  std::lock_guard lock(tls_mu_);
  if (!tls_) {
    auto made = platform::TlsClient::Create(cfg_.RootCAs);
    if (!made) return errors::Fail(made.error());
    tls_ = *made;
  }
  return tls_;
}

errors::Result<std::string> Client::relayServerName() const {
  if (!cfg_.TLSServerName.empty()) return cfg_.TLSServerName;
  auto split = platform::SplitHostPort(cfg_.Server);
  if (!split) return errors::Fail(split.error());
  return split->host;
}

errors::Result<platform::ConnPtr> Client::dialRelay(const platform::ContextPtr& ctx) {
  if (cfg_.Dial) return cfg_.Dial(ctx);
  if (!cfg_.TLS) {
    auto tcp = platform::DialTcp(ctx, cfg_.Server, limits_.relay_dial);
    if (!tcp) return errors::Fail(tcp.error());
    return *tcp;
  }
  auto server_name = relayServerName();
  if (!server_name) return errors::Fail(server_name.error());
  auto tls = tlsClient();
  if (!tls) return errors::Fail(tls.error());
  auto conn = platform::DialTls(ctx, cfg_.Server, limits_.relay_dial, **tls, *server_name);
  if (!conn) return errors::Fail(conn.error());
  return *conn;
}

}  // namespace client
