// The tunnels kept on disk across restarts.
#include <algorithm>
#include <cstdio>

#include "platform/sys/files.h"
#include "relay/relay.h"
#include "relay/tunnel_state.h"

namespace relay {
namespace {

// Far above a full port range's worth of lines (about 90 bytes each).
constexpr size_t kMaxStateBytes = 16 << 20;

}  // namespace

void Relay::loadState() {
  if (opt_.StateFile.empty()) return;
  auto text = platform::ReadRegularFile(opt_.StateFile, kMaxStateBytes);
  if (!text && platform::IsNotExist(text.error())) return;  // a first start
  auto saved = text ? DecodeTunnels(*text) : errors::Result<std::vector<SavedTunnel>>(errors::Fail(text.error()));
  if (!saved) {
    // Kept for a look, out of the way of the next save; the relay starts
    // with no tunnels and agents get new addresses.
    std::string aside = opt_.StateFile + ".corrupt";
    bool moved = std::rename(opt_.StateFile.c_str(), aside.c_str()) == 0;
    opt_.Logger->Log(
        logging::kError, "tunnel state unusable; starting without it",
        {{"file", opt_.StateFile}, {"err", saved.error()}, {"moved_to", moved ? aside : std::string("-")}});
    return;
  }
  for (const SavedTunnel& s : *saved) {
    auto t = std::make_shared<Tunnel>();
    t->id = s.id;
    t->token_hash = s.token_hash;
    if (s.port >= opt_.FirstPort && s.port <= opt_.LastPort) t->port = s.port;  // else a new one from --ports
    {
      std::lock_guard lock(mu_);
      by_token_[t->token_hash] = t;
      by_id_[t->id] = t;
      // A name kept while names are off is kept in the file, unused.
      t->name = s.name;
      if (!t->name.empty()) by_name_[t->name] = t;
    }
    if (auto port = ensurePublicPort(t); !port) {
      opt_.Logger->Log(logging::kWarn, "restored tunnel has no port", {{"tunnel", t->id}, {"err", port.error()}});
    } else if (*port != s.port) {
      opt_.Logger->Log(logging::kWarn, "restored tunnel moved to another port",
                       {{"tunnel", t->id}, {"port", std::to_string(*port)}, {"was", std::to_string(s.port)}});
    }
    startGrace(t, 0, std::max(opt_.Grace, kRestoredGrace));
  }
  opt_.Logger->Log(logging::kInfo, "tunnels restored",
                   {{"file", opt_.StateFile}, {"tunnels", std::to_string(saved->size())}});
  saveState();
}

void Relay::saveState() {
  if (opt_.StateFile.empty()) return;
  std::lock_guard save(save_mu_);
  std::vector<SavedTunnel> tunnels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : by_id_) {
      std::lock_guard tunnel_lock(t->mu);
      if (t->port != 0) tunnels.push_back({t->token_hash, t->id, t->port, t->name});
    }
  }
  if (auto saved = platform::ReplaceFile(opt_.StateFile, EncodeTunnels(tunnels), 0600); !saved) {
    opt_.Logger->Log(logging::kWarn, "cannot save tunnel state", {{"file", opt_.StateFile}, {"err", saved.error()}});
  }
}

}  // namespace relay
