// How often one source may ask for a new tunnel: a token bucket per source,
// `burst` hellos at once and then `per_minute` on average. Sources whose
// bucket has filled up again are forgotten, so the map holds only those
// that asked lately.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/clock/time.h"

namespace relay {

class HelloLimit {
 public:
  HelloLimit(int64_t burst, int64_t per_minute) : burst_(static_cast<double>(burst)), per_minute_(per_minute) {}

  // Takes one hello from source's bucket; false when it is empty.
  bool Take(const std::string& source, platform::Deadline now);
  // Forgets the sources whose buckets are full by now.
  void ForgetFull(platform::Deadline now);
  size_t sources() const;

 private:
  struct Bucket {
    double tokens;
    platform::Deadline at;  // when tokens was counted
  };
  double filled(const Bucket& bucket, platform::Deadline now) const;

  const double burst_;
  const int64_t per_minute_;
  mutable std::mutex mu_;  // guards buckets_
  std::map<std::string, Bucket> buckets_;
};

}  // namespace relay
