/*
 * Buckets are refilled by arithmetic on the time since their last count, not by a timer. Take
 * stores the refreshed count and spends from it, while ForgetFull computes it just to choose what
 * to erase.
 */
#include "relay/hello_limit.h"

#include <algorithm>

namespace relay {

double HelloLimit::filled(const Bucket& bucket, platform::Deadline now) const {
  double minutes = std::chrono::duration<double, std::ratio<60>>(now - bucket.at).count();
  return std::min(burst_, bucket.tokens + std::max(0.0, minutes) * static_cast<double>(per_minute_));
}

bool HelloLimit::Take(const std::string& source, platform::Deadline now) {
  std::lock_guard lock(mu_);
  auto [it, added] = buckets_.try_emplace(source, Bucket{burst_, now});
  Bucket& bucket = it->second;
  // Stored on a refusal too, so fractions add up: at 6 per minute a bucket at 0 holds 0.5 after 5
  // s and 1 after 10.
  bucket.tokens = filled(bucket, now);
  bucket.at = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

void HelloLimit::ForgetFull(platform::Deadline now) {
  std::lock_guard lock(mu_);
  std::erase_if(buckets_, [&](const auto& entry) { return filled(entry.second, now) >= burst_; });
}

size_t HelloLimit::sources() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace relay
