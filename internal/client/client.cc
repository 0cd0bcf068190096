/*
 * Builds the client and keeps its token, in memory and on disk. New settles the starting token:
 * the file's content if the file exists, else the configured one. Later changes go through
 * saveToken, which updates memory before the disk. Token and SetToken lock token_mu_; New writes
 * the field directly, as no other thread has the client yet.
 */
#include "client/client.h"

#include "platform/sys/files.h"
#include "platform/sys/path.h"
#include "platform/sys/system.h"
#include "platform/task/workers.h"
#include "protocol/vocabulary.h"
#include "text/utf8.h"

namespace client {
namespace {

// Whether a hello carrying token stays within the line limit.
bool fitsInHello(const std::string& token) {
  protocol::Message hello = protocol::NewMessage(protocol::Kind::kHello);
  hello.Version = protocol::kProtocolVersion;
  hello.Token = token;
  return protocol::Encode(hello).has_value();
}

}  // namespace

// The initialisers read cfg_, declared first and so already built, because cfg has been moved
// from.
Client::Client(Config cfg)
    : cfg_(std::move(cfg)),
      log_(cfg_.Logger),
      token_(cfg_.Token),
      player_budget_(PlayerBudget(platform::OpenFileLimit())),
      relay_gate_(kRelaySetUpsAtOnce, [](const std::function<void()>& next) {
        // If the post fails, next runs on this thread; otherwise that set-up would never continue.
        if (auto posted = setupWorkers().Post([] {}, next); !posted) next();
      }) {}

errors::Result<std::shared_ptr<Client>> Client::New(Config cfg) {
  if (cfg.Server.empty() || cfg.Local.empty()) {
    return errors::Fail(errors::Error::New("server and local addresses are required"));
  }
  // Must come before construction: cfg_ and log_ are const, and log() dereferences the pointer.
  if (!cfg.Logger) cfg.Logger = logging::Default();
  std::shared_ptr<Client> c(new Client(std::move(cfg)));
  if (c->cfg_.TokenFile.empty()) return c;
  auto content = platform::ReadRegularFile(c->cfg_.TokenFile, protocol::kMaxLineBytes);
  if (!content) {
    if (platform::IsNotExist(content.error())) return c;
    return errors::Fail(errors::Wrap("read token file", content.error()));
  }
  // Drops the newline saveToken appends. A blank file still replaces the configured token, with an
  // empty one.
  c->token_ = text::TrimSpace(*content);
  // A token no hello can carry would fail every session, forever.
  if (!fitsInHello(c->token_)) {
    auto too_long = errors::Error::New(c->cfg_.TokenFile + ": the token is too long for a protocol line");
    return errors::Fail(errors::Wrap("read token file", too_long));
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

errors::Status Client::saveToken(const std::string& token) {
  SetToken(token);
  const std::string& path = cfg_.TokenFile;
  if (path.empty()) return {};
  auto saved = platform::MkdirAll(platform::DirName(path), 0700);
  if (saved) saved = platform::ReplaceFile(path, token + "\n", 0600);
  token_file_stale_ = !saved.has_value();
  return saved;
}

}  // namespace client
