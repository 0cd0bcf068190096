// The relay's lines about connections, bounded whatever strangers do: the
// first line of a kind from a source in an interval is written at once, the
// rest are counted, and when the interval ends one line gives the count
// ("more=8512 in=10s"). Sources past a few dozen in an interval are counted
// together, so a flood from many addresses is bounded too. Every line names
// its source's address ("remote").
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"

namespace relay {

using namespace std::chrono_literals;

inline constexpr platform::Duration kLogInterval = 10s;
// Kinds and sources written at once in an interval, at most.
inline constexpr size_t kLoggedSourcesPerInterval = 64;

class RelayLog {
 public:
  explicit RelayLog(std::shared_ptr<logging::Logger> logger) : logger_(std::move(logger)) {}

  // A line of kind msg about a connection from remote (its peer address),
  // counted under source.
  void Note(logging::Level level, std::string_view msg, const std::string& source, const std::string& remote,
            std::vector<logging::Attr> attrs = {});
  // Writes the counts of the interval that ended and starts the next.
  void EndInterval(platform::Duration interval = kLogInterval);

 private:
  struct Count {
    logging::Level level;
    uint64_t more = 0;  // lines not written this interval
  };
  const std::shared_ptr<logging::Logger> logger_;
  std::mutex mu_;                                              // guards seen_
  std::map<std::pair<std::string, std::string>, Count> seen_;  // by kind and source, this interval
};

}  // namespace relay
