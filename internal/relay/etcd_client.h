// EtcdClient: the few calls of etcd's v3 API a relay fleet needs, through
// etcd's JSON gateway (HTTP/1.1 POSTs to /v3/..., keys and values in
// base64) with libcurl. One request at a time per client, each within the
// client's timeout, shared among the members: one that does not answer in
// its share is left for the next in the list, so a fleet rides out the loss
// of a minority of members.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "platform/clock/time.h"

namespace relay {

using namespace std::chrono_literals;

class EtcdClient {
 public:
  // endpoints: "http://host:port" of each member.
  static errors::Result<std::unique_ptr<EtcdClient>> Create(std::vector<std::string> endpoints,
                                                            platform::Duration timeout = 2s);
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;
  ~EtcdClient();

  // How long one call may take, each member's try included.
  platform::Duration timeout() const { return timeout_; }

  // A new lease of ttl seconds: its id.
  errors::Result<int64_t> GrantLease(int64_t ttl);
  // Renews lease: the seconds it has left, 0 once it has expired.
  errors::Result<int64_t> KeepAlive(int64_t lease);
  errors::Status Revoke(int64_t lease);

  // lease 0: a key that lives until deleted.
  errors::Status Put(const std::string& key, const std::string& value, int64_t lease = 0);
  errors::Result<std::optional<std::string>> Get(const std::string& key);
  // Every key under prefix, with its value, in key order.
  errors::Result<std::vector<std::pair<std::string, std::string>>> List(const std::string& prefix);
  errors::Status Delete(const std::string& key);
  // Deletes key only while it holds value: a claim given up by its holder
  // and no one else.
  errors::Status DeleteIfValue(const std::string& key, const std::string& value);

  // Writes (puts under their lease, or deletes where no value is given) in
  // one transaction, only while key holds value: false when it does not,
  // and nothing changes.
  struct Write {
    std::string key;
    std::optional<std::string> value;
    int64_t lease = 0;
  };
  errors::Result<bool> WriteIfValue(const std::string& key, const std::string& value, const std::vector<Write>& writes);

  // Claims key for value, under lease, in one transaction: made when no key
  // exists, or renewed (moved to lease) when it already holds value.
  // Otherwise the holder's value, and nothing changes.
  struct Claim {
    bool won = false;
    std::string holder;  // the value that holds it, when not won
  };
  errors::Result<Claim> ClaimKey(const std::string& key, const std::string& value, int64_t lease);

 private:
  struct Curl;
  EtcdClient(std::vector<std::string> endpoints, platform::Duration timeout, std::unique_ptr<Curl> curl);
  // POSTs body to path at the members in turn: the parsed JSON reply as
  // text, or the last member's failure.
  errors::Result<std::string> call(const std::string& path, const std::string& body);

  const std::vector<std::string> endpoints_;
  const platform::Duration timeout_;
  std::mutex mu_;  // guards curl_ and next_: one request at a time
  std::unique_ptr<Curl> curl_;
  size_t next_ = 0;  // the member tried first: the last that answered
};

// Base64 as etcd's gateway writes it (standard alphabet, padded).
std::string Base64(std::string_view bytes);
std::optional<std::string> FromBase64(std::string_view text);

}  // namespace relay
