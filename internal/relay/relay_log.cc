/*
 * Decides under one mutex whether a line is written or only counted, and calls the logger once the
 * mutex is free. Note fills the map and EndInterval empties it. Until EndInterval runs, a repeated
 * line shows up nowhere.
 */
#include "relay/relay_log.h"

namespace relay {
namespace {

constexpr const char* kOtherSources = "others";

}  // namespace

void RelayLog::Note(logging::Level level, std::string_view msg, const std::string& source, const std::string& remote,
                    std::vector<logging::Attr> attrs) {
  if (!logger_->Enabled(level)) return;
  {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(std::string(msg), source);
    auto it = seen_.find(key);
    // A new pair past the limit falls back to one shared entry for its msg. That starts at 0 and
    // is incremented below, so even its first line is counted, not written.
    if (it == seen_.end() && seen_.size() >= kLoggedSourcesPerInterval) {
      it = seen_.try_emplace({std::string(msg), kOtherSources}, Count{level}).first;
    }
    if (it != seen_.end()) {
      ++it->second.more;
      return;
    }
    seen_.emplace(std::move(key), Count{level});
  }
  attrs.insert(attrs.begin(), {"remote", remote});
  logger_->Log(level, msg, attrs);
}

void RelayLog::EndInterval(platform::Duration interval) {
  std::map<std::pair<std::string, std::string>, Count> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(seen_);
  }
  for (const auto& [key, count] : ended) {
    if (count.more == 0) continue;
    logger_->Log(count.level, key.first,
                 {{"source", key.second}, {"more", std::to_string(count.more)}, {"in", interval}});
  }
}

}  // namespace relay
