// The PEM trust-bundle loader over arbitrary text. What it accepts must not
// depend on LF or CRLF line ends, and every certificate it took must load
// again from the PEM that OpenSSL writes for it.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/tls/cert_pool.h"

namespace {

std::string withCrlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The certificates in store, written as PEM blocks.
std::string pemOf(X509_STORE* store, size_t& certs) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  certs = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr) continue;
    fuzz::Check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509 failed");
    ++certs;
  }
  char* text = nullptr;
  long n = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view pem(reinterpret_cast<const char*>(data), size);
  platform::CertPool pool;
  size_t added = pool.AppendPem(pem);
  fuzz::Check(added == pool.size(), "the count returned is not what was added");
  fuzz::Check(pool.AppendPem(pem) == added, "the same text added a different count");

  if (pem.find('\r') == std::string_view::npos) {
    platform::CertPool crlf;
    fuzz::Check(crlf.AppendPem(withCrlf(pem)) == added, "CRLF line ends change what is added");
  }
  if (added == 0) return 0;

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  pool.AddTo(store.get());
  size_t stored = 0;
  std::string written = pemOf(store.get(), stored);
  fuzz::Check(stored >= 1 && stored <= added, "the store holds an unexpected number of certificates");
  platform::CertPool reread;
  fuzz::Check(reread.AppendPem(written) == stored, "a certificate does not load from its own PEM");
  return 0;
}
