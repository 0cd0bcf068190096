#include "client/client.h"

#include "text/utf8.h"
#include "platform/files.h"

namespace client {

Client::Client(Config cfg) : cfg_(std::move(cfg)), log_(cfg_.Logger), token_(cfg_.Token) {}

errors::Result<std::shared_ptr<Client>> Client::New(Config cfg) {
  if (cfg.Server.empty() || cfg.Local.empty()) {
    return errors::Fail(errors::Error::New("server and local addresses are required"));
  }
  if (!cfg.Logger) cfg.Logger = logging::Default();
  std::shared_ptr<Client> c(new Client(std::move(cfg)));
  if (c->cfg_.TokenFile.empty()) return c;
  auto content = platform::ReadFile(c->cfg_.TokenFile);
  if (content) {
    c->token_ = text::TrimSpace(*content);
  } else if (!platform::IsNotExist(content.error())) {
    return errors::Fail(errors::Wrap("read token file", content.error()));
  }
  return c;
}

std::string Client::Token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

void Client::SetToken(std::string token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

errors::Status Client::saveToken(std::string token) {
  SetToken(token);
  const std::string& path = cfg_.TokenFile;
  if (path.empty()) return {};
  if (auto dir = platform::MkdirAll(platform::DirName(path), 0700); !dir) return dir;
  std::string tmp = path + ".tmp";
  // Synced before the rename, so a crash leaves the old token or the new one.
  if (auto written = platform::WriteFileSynced(tmp, token + "\n", 0600); !written) return written;
  return platform::Rename(tmp, path);
}

}  // namespace client
