// CertPool: a set of trusted CA certificates, shared read-only once built.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

class CertPool {
 public:
  CertPool() = default;
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;
  ~CertPool() = default;

  // Adds every header-less CERTIFICATE block of pem that parses as X.509;
  // other blocks and text around them are skipped. Returns how many it added.
  size_t AppendPem(std::string_view pem);
  size_t size() const { return certs_.size(); }
  // Adds the certificates to store (each gets its own reference).
  void AddTo(X509_STORE* store) const;

 private:
  std::vector<X509Ptr> certs_;
};

}  // namespace platform
