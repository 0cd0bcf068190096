#include "platform/tls/tls_pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "platform/sys/files.h"
#include "platform/tls/cert_pool.h"
#include "platform/tls/tls_library.h"

namespace platform {
namespace {

// Far above any real chain or key; a bound so that a wrong path (a log, a
// disk image) is not read whole.
constexpr size_t kMaxPemBytes = 1 << 20;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The file's PEM text in a memory BIO; a failed read says why in the
// system's words ("no such file or directory", "permission denied").
errors::Result<BioPtr> readPem(const std::string& what, const std::string& path) {
  auto text = ReadRegularFile(path, kMaxPemBytes);
  if (!text) {
    const auto* sys = errors::As<errors::SystemError>(text.error());
    std::string reason = sys != nullptr ? errors::ErrnoText(sys->code()) : text.error().Text();
    return errors::Fail(errors::Error::New(what + " " + path + ": " + reason));
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || BIO_write(bio.get(), text->data(), static_cast<int>(text->size())) != static_cast<int>(text->size())) {
    return errors::Fail(errors::Error::New(what + " " + path + ": " + TakeTlsErrorReason("out of memory")));
  }
  return bio;
}

// Asked for a key's passphrase: there is nobody to ask (a service has no
// terminal), so the read fails and the flag says why.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

errors::Status useChain(SSL_CTX* ctx, const std::string& path) {
  auto bio = readPem("certificate", path);
  if (!bio) return errors::Fail(bio.error());
  auto fail = [&](const std::string& reason) {
    return errors::Fail(errors::Error::New("certificate " + path + ": " + reason));
  };
  ERR_clear_error();
  X509Ptr leaf(PEM_read_bio_X509_AUX(bio->get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return fail("no certificate in it");
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return fail(TakeTlsErrorReason("unusable"));
  SSL_CTX_clear_chain_certs(ctx);
  for (;;) {
    X509Ptr next(PEM_read_bio_X509(bio->get(), nullptr, nullptr, nullptr));
    if (!next) break;
    if (SSL_CTX_add0_chain_cert(ctx, next.get()) != 1) return fail(TakeTlsErrorReason("unusable"));
    static_cast<void>(next.release());  // the context owns it now
  }
  // The end of the file reads as "no start line"; anything else is a broken
  // certificate after the first.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return {};
  }
  if (last == 0) return {};
  return fail(TakeTlsErrorReason("unreadable"));
}

errors::Status useKey(SSL_CTX* ctx, const std::string& path, const std::string& cert_path) {
  auto bio = readPem("key", path);
  if (!bio) return errors::Fail(bio.error());
  auto fail = [&](const std::string& reason) {
    return errors::Fail(errors::Error::New("key " + path + ": " + reason));
  };
  bool asked = false;
  ERR_clear_error();
  KeyPtr key(PEM_read_bio_PrivateKey(bio->get(), nullptr, refusePassphrase, &asked));
  if (!key) {
    ERR_clear_error();
    return fail(asked ? "encrypted with a passphrase; give the key unencrypted (openssl pkey -in KEY -out NEW)"
                      : "no private key in it");
  }
  // The library refuses a key that does not fit the certificate already in
  // use; check_private_key covers what use_PrivateKey lets through.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fail("does not match certificate " + cert_path);
  }
  return {};
}

}  // namespace

errors::Status UseCertificateAndKey(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file) {
  if (auto chain = useChain(ctx, cert_file); !chain) return chain;
  return useKey(ctx, key_file, cert_file);
}

}  // namespace platform
