/*
 * Turns each operation into a JSON body with base64 keys and values, posts it through call, and
 * has parsed check that the reply is a JSON object. call holds mu_ for the whole request and
 * starts at the member that answered last; it moves to the next only when the transfer itself
 * fails, not when a member refuses. The conditional operations are single transactions whose
 * compare runs inside etcd, so nothing can change the key between the check and the write.
 */
#include "relay/etcd_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace relay {
namespace {

using nlohmann::json;

// proto3's JSON leaves out fields at their default (false, 0) and writes
// 64-bit numbers as strings.
int64_t int64Of(const json& j, const char* field) {
  auto it = j.find(field);
  // This is what lets KeepAlive report an expired lease: its TTL of 0 is left out of the reply and
  // reads as 0 here.
  if (it == j.end()) return 0;
  if (it->is_string()) return std::stoll(it->get<std::string>());
  return it->is_number() ? it->get<int64_t>() : 0;
}

errors::Error etcdError(const std::string& what) { return errors::Error::New("etcd: " + what); }

// libcurl hands the body over in pieces, so each is appended; a return other than the size
// received would make it abort the transfer.
size_t appendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  // Each 3 bytes, or part of 3, become 4 characters: 4 bytes give 4 * (6 / 3) = 8. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator and is not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" gives n = 3, and taking off 2
  // leaves the one real byte.
  size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Owns the request handle and the header list. The destructor also serves a half-made one, when
// Create fails after only one of the two was obtained.
struct EtcdClient::Curl {
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  Curl() = default;
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
  ~Curl() {
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

errors::Result<std::unique_ptr<EtcdClient>> EtcdClient::Create(std::vector<std::string> endpoints,
                                                               platform::Duration timeout) {
  if (endpoints.empty()) return errors::Fail(etcdError("no endpoint"));
  // A local static is initialised once even when several threads call Create together, and its
  // result, a failure included, stands for every later call.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);  // once, before any thread uses curl
  if (global != CURLE_OK) return errors::Fail(etcdError(curl_easy_strerror(global)));
  auto curl = std::make_unique<Curl>();
  curl->handle = curl_easy_init();
  curl->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (curl->handle == nullptr || curl->headers == nullptr) return errors::Fail(etcdError("cannot make a request"));
  return std::unique_ptr<EtcdClient>(new EtcdClient(std::move(endpoints), timeout, std::move(curl)));
}

EtcdClient::EtcdClient(std::vector<std::string> endpoints, platform::Duration timeout, std::unique_ptr<Curl> curl)
    : endpoints_(std::move(endpoints)), timeout_(timeout), curl_(std::move(curl)) {}

// Defaulted here, where Curl is a complete type, as unique_ptr needs in order to destroy it.
EtcdClient::~EtcdClient() = default;

errors::Result<std::string> EtcdClient::call(const std::string& path, const std::string& body) {
  // Held through the network wait, since the handle can carry one transfer at a time: other
  // callers queue here before their own time starts.
  std::lock_guard lock(mu_);
  // The call's time is shared among the members, so that one that hangs
  // leaves the others theirs.
  long timeout_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count() /
                                      static_cast<long>(endpoints_.size()));
  // With 2 s and 4 members each gets 500 ms. The floor also keeps a share from rounding down to 0,
  // which libcurl takes as no time limit at all.
  timeout_ms = std::max(timeout_ms, 100L);
  std::string failure;
  for (size_t tried = 0; tried < endpoints_.size(); ++tried) {
    // With three members and next_ at 2 the order is 2, 0, 1. next_ is changed only just before
    // returning, so the order holds for the whole loop.
    size_t at = (next_ + tried) % endpoints_.size();
    std::string url = endpoints_[at] + path;
    std::string reply;
    CURL* h = curl_->handle;
    // Clears the last try's options, whose pointers to its url and reply are dead by now. Open
    // connections survive a reset and can be used again.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl_->headers);
    // libcurl keeps this pointer without copying, so body has to stay unchanged until
    // curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for timeouts
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    CURLcode done = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (done != CURLE_OK) {
      failure = endpoints_[at] + ": " + curl_easy_strerror(done);
      continue;  // the next member may answer
    }
    // Set before the status is looked at: a member that refuses is still reachable, and a good one
    // to start with next time.
    next_ = at;
    if (status != 200) {
      // The member answered: a refusal (an unknown lease, say) is the same at
      // every member.
      auto j = json::parse(reply, nullptr, false);
      // The parse above does not throw: text that is not JSON gives a discarded value, which is no
      // object, and the message falls back to the HTTP status.
      std::string why = j.is_object() && j.contains("error") && j["error"].is_string()
                            ? j["error"].get<std::string>()
                            : "HTTP " + std::to_string(status);
      why.insert(0, path + ": ");
      return errors::Fail(etcdError(why));
    }
    return reply;
  }
  return errors::Fail(etcdError(failure));
}

namespace {

// Takes call's Result whole, so that the two can be nested and a transport failure passes through
// with its own message.
errors::Result<json> parsed(errors::Result<std::string> reply) {
  if (!reply) return errors::Fail(reply.error());
  auto j = json::parse(*reply, nullptr, false);
  if (!j.is_object()) return errors::Fail(etcdError("a reply that is not a JSON object"));
  return j;
}

json putRequest(const std::string& key, const std::string& value, int64_t lease) {
  json put = {{"key", Base64(key)}, {"value", Base64(value)}};
  if (lease != 0) put["lease"] = std::to_string(lease);
  return put;
}

// The value of the first key in a range reply, if any.
std::optional<std::string> firstValue(const json& range) {
  auto kvs = range.find("kvs");
  // A range that matches nothing is not an error: it comes without kvs, and the caller sees no
  // value.
  if (kvs == range.end() || !kvs->is_array() || kvs->empty()) return std::nullopt;
  return FromBase64((*kvs)[0].value("value", std::string()));
}

// The key just past every key that starts with prefix.
std::string rangeEnd(std::string prefix) {
  while (!prefix.empty()) {
    // "ab" becomes "ac"; "a" followed by 0xff becomes "b", because 0xff cannot be raised and is
    // dropped in favour of the byte before it. Without the cast, a signed char would pass this
    // test even at 0xff.
    if (static_cast<unsigned char>(prefix.back()) < 0xff) {
      prefix.back() = static_cast<char>(prefix.back() + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');  // every key
}

}  // namespace

errors::Result<int64_t> EtcdClient::GrantLease(int64_t ttl) {
  auto j = parsed(call("/v3/lease/grant", json{{"TTL", std::to_string(ttl)}}.dump()));
  if (!j) return errors::Fail(j.error());
  int64_t id = int64Of(*j, "ID");
  // An id of 0 cannot be handed on: putRequest takes 0 to mean no lease, and the keys would never
  // expire.
  if (id == 0) return errors::Fail(etcdError("lease grant: " + j->value("error", std::string("no lease"))));
  return id;
}

errors::Result<int64_t> EtcdClient::KeepAlive(int64_t lease) {
  auto j = parsed(call("/v3/lease/keepalive", json{{"ID", std::to_string(lease)}}.dump()));
  if (!j) return errors::Fail(j.error());
  // A stream of replies, here one: {"result": {...}}.
  if (!j->contains("result")) return errors::Fail(etcdError("keepalive: no result"));
  // Expiry is therefore a success holding 0, not an error, and the caller has to look at the
  // number.
  return int64Of((*j)["result"], "TTL");
}

errors::Status EtcdClient::Revoke(int64_t lease) {
  auto j = parsed(call("/v3/lease/revoke", json{{"ID", std::to_string(lease)}}.dump()));
  if (!j) return errors::Fail(j.error());
  return {};
}

errors::Status EtcdClient::Put(const std::string& key, const std::string& value, int64_t lease) {
  auto j = parsed(call("/v3/kv/put", putRequest(key, value, lease).dump()));
  if (!j) return errors::Fail(j.error());
  return {};
}

errors::Result<std::optional<std::string>> EtcdClient::Get(const std::string& key) {
  auto j = parsed(call("/v3/kv/range", json{{"key", Base64(key)}}.dump()));
  if (!j) return errors::Fail(j.error());
  // A missing key is a success without a value, which callers must keep apart from a failed call.
  return firstValue(*j);
}

errors::Result<std::vector<std::pair<std::string, std::string>>> EtcdClient::List(const std::string& prefix) {
  // The range is half open, from prefix itself up to but not including rangeEnd(prefix).
  auto j = parsed(call("/v3/kv/range", json{{"key", Base64(prefix)}, {"range_end", Base64(rangeEnd(prefix))}}.dump()));
  if (!j) return errors::Fail(j.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : j->value("kvs", json::array())) {
    auto key = FromBase64(kv.value("key", std::string()));
    auto value = FromBase64(kv.value("value", std::string()));
    // An entry that does not decode is left out, and the rest of the list still stands.
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

errors::Status EtcdClient::Delete(const std::string& key) {
  auto j = parsed(call("/v3/kv/deleterange", json{{"key", Base64(key)}}.dump()));
  if (!j) return errors::Fail(j.error());
  return {};
}

errors::Status EtcdClient::DeleteIfValue(const std::string& key, const std::string& value) {
  // The extra braces around the compare and the operation make arrays of one object each, the
  // shape a transaction takes; one level fewer would make plain objects.
  json txn = {
      {"compare", {{{"key", Base64(key)}, {"result", "EQUAL"}, {"target", "VALUE"}, {"value", Base64(value)}}}},
      {"success", {{{"request_delete_range", {{"key", Base64(key)}}}}}},
  };
  auto j = parsed(call("/v3/kv/txn", txn.dump()));
  if (!j) return errors::Fail(j.error());
  // The reply's succeeded is not read, so success here means that the transaction ran, not that
  // the key was deleted.
  return {};
}

errors::Result<bool> EtcdClient::WriteIfValue(const std::string& key, const std::string& value,
                                              const std::vector<Write>& writes) {
  // Made an array from the start, so that an empty writes is sent as [] and not as null.
  json ops = json::array();
  for (const Write& w : writes) {
    if (w.value) {
      ops.push_back({{"request_put", putRequest(w.key, *w.value, w.lease)}});
    } else {
      ops.push_back({{"request_delete_range", {{"key", Base64(w.key)}}}});
    }
  }
  json txn = {
      {"compare", {{{"key", Base64(key)}, {"result", "EQUAL"}, {"target", "VALUE"}, {"value", Base64(value)}}}},
      {"success", ops},
  };
  auto j = parsed(call("/v3/kv/txn", txn.dump()));
  if (!j) return errors::Fail(j.error());
  // A lost compare leaves succeeded out of the reply, which is why the default is false.
  return j->value("succeeded", false);
}

errors::Result<EtcdClient::Claim> EtcdClient::ClaimKey(const std::string& key, const std::string& value,
                                                       int64_t lease) {
  // Made if absent; else, in the same transaction, renewed if it holds value.
  // Two rounds: a transaction's compares are all "and".
  json create = {
      {"compare", {{{"key", Base64(key)}, {"result", "EQUAL"}, {"target", "CREATE"}, {"create_revision", "0"}}}},
      {"success", {{{"request_put", putRequest(key, value, lease)}}}},
      {"failure", {{{"request_range", {{"key", Base64(key)}}}}}},
  };
  // A key that does not exist has create revision 0, so this round writes only where nothing is.
  // When it loses, its range is not used: the second round reads the holder afresh.
  auto made = parsed(call("/v3/kv/txn", create.dump()));
  if (!made) return errors::Fail(made.error());
  if (made->value("succeeded", false)) return Claim{true, ""};
  json renew = {
      {"compare", {{{"key", Base64(key)}, {"result", "EQUAL"}, {"target", "VALUE"}, {"value", Base64(value)}}}},
      {"success", {{{"request_put", putRequest(key, value, lease)}}}},
      {"failure", {{{"request_range", {{"key", Base64(key)}}}}}},
  };
  // A put replaces the key's lease, so a renewal under a new lease keeps the key when the old
  // lease expires.
  auto renewed = parsed(call("/v3/kv/txn", renew.dump()));
  if (!renewed) return errors::Fail(renewed.error());
  if (renewed->value("succeeded", false)) return Claim{true, ""};
  // The holder, from the failure branch's range.
  for (const auto& response : renewed->value("responses", json::array())) {
    if (response.contains("response_range")) {
      // A key that vanished after the first round gives a range without kvs, hence no holder, and
      // control falls through to the last try.
      if (auto holder = firstValue(response["response_range"])) return Claim{false, *holder};
    }
  }
  // Gone between the two rounds: try once more from the start.
  auto again = parsed(call("/v3/kv/txn", create.dump()));
  if (!again) return errors::Fail(again.error());
  // This try can lose as well, to a claim made in the meantime. The result is then not won with an
  // empty holder, which callers must expect.
  return Claim{again->value("succeeded", false), ""};
}

}  // namespace relay
