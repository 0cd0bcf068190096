// Checks the OpenSSL linked into the Windows programs: that it is the version
// the build found, and that it can still do what the agent and the relay need
// after the unused parts were configured out. It makes a self-signed
// certificate for an EC key and one for an RSA key, passes each through PEM,
// and completes a TLS 1.3 and a TLS 1.2 handshake between a client and a
// server in memory (no sockets), the client verifying the server's
// certificate and name. It also checks that the directories compiled into the
// library, where it looks for openssl.cnf and trust stores, are Windows paths
// rather than the build machine's. Prints the version; exits non-zero on any
// failure.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#ifndef KORVALE_EXPECTED_OPENSSL_VERSION
#error "KORVALE_EXPECTED_OPENSSL_VERSION must name the version the build found"
#endif

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Ctx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

const char kHost[] = "relay.test";

bool Fail(const std::string& what) {
  std::fprintf(stderr, "openssl_probe: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  return false;
}

// A self-signed certificate for kHost that may act as its own CA.
Cert SelfSigned(EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kHost), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const char* ext : {"basicConstraints=critical,CA:TRUE", "subjectAltName=DNS:relay.test"}) {
    std::string conf = ext;
    auto eq = conf.find('=');
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &v3, conf.substr(0, eq).c_str(), conf.substr(eq + 1).c_str());
    if (e == nullptr) return nullptr;
    X509_add_ext(cert.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// The certificate after a trip through PEM text.
Cert ThroughPem(X509* cert) {
  Bio mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_X509(mem.get(), cert) != 1) return nullptr;
  return Cert(PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr));
}

Key KeyThroughPem(EVP_PKEY* key) {
  Bio mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return nullptr;
  return Key(PEM_read_bio_PrivateKey(mem.get(), nullptr, nullptr, nullptr));
}

// One handshake over a BIO pair, at exactly the given protocol version.
bool Handshake(const char* label, EVP_PKEY* key, int version) {
  Cert cert = SelfSigned(key);
  if (!cert) return Fail(std::string(label) + ": making the certificate");
  Cert pem_cert = ThroughPem(cert.get());
  Key pem_key = KeyThroughPem(key);
  if (!pem_cert || !pem_key) return Fail(std::string(label) + ": PEM round trip");

  Ctx server_ctx(SSL_CTX_new(TLS_server_method()));
  Ctx client_ctx(SSL_CTX_new(TLS_client_method()));
  if (!server_ctx || !client_ctx) return Fail(std::string(label) + ": SSL_CTX_new");
  for (SSL_CTX* ctx : {server_ctx.get(), client_ctx.get()}) {
    if (SSL_CTX_set_min_proto_version(ctx, version) != 1 || SSL_CTX_set_max_proto_version(ctx, version) != 1) {
      return Fail(std::string(label) + ": setting the protocol version");
    }
  }
  if (SSL_CTX_use_certificate(server_ctx.get(), pem_cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(server_ctx.get(), pem_key.get()) != 1 ||
      SSL_CTX_check_private_key(server_ctx.get()) != 1) {
    return Fail(std::string(label) + ": server certificate and key");
  }
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.get()), pem_cert.get()) != 1) {
    return Fail(std::string(label) + ": trusting the certificate");
  }
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);

  Ssl server(SSL_new(server_ctx.get()));
  Ssl client(SSL_new(client_ctx.get()));
  if (!server || !client) return Fail(std::string(label) + ": SSL_new");
  SSL_set_tlsext_host_name(client.get(), kHost);
  SSL_set1_host(client.get(), kHost);

  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  if (BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) return Fail(std::string(label) + ": BIO pair");
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  bool client_done = false, server_done = false;
  for (int round = 0; round < 100 && !(client_done && server_done); ++round) {
    for (auto [ssl, done] : {std::pair{client.get(), &client_done}, std::pair{server.get(), &server_done}}) {
      if (*done) continue;
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
        continue;
      }
      int err = SSL_get_error(ssl, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        return Fail(std::string(label) + ": handshake failed (" + std::to_string(err) + ")");
      }
    }
  }
  if (!client_done || !server_done) return Fail(std::string(label) + ": handshake did not finish");
  if (SSL_get_verify_result(client.get()) != X509_V_OK) return Fail(std::string(label) + ": certificate not verified");
  if (SSL_version(client.get()) != version) return Fail(std::string(label) + ": wrong protocol version");

  const char message[] = "hello through tls";
  char back[sizeof message] = {};
  if (SSL_write(client.get(), message, sizeof message) != static_cast<int>(sizeof message) ||
      SSL_read(server.get(), back, sizeof back) != static_cast<int>(sizeof back) ||
      std::string_view(back, sizeof back) != std::string_view(message, sizeof message)) {
    return Fail(std::string(label) + ": application data");
  }
  std::printf("%s: %s, %s\n", label, SSL_get_version(client.get()), SSL_get_cipher_name(client.get()));
  return true;
}

}  // namespace

int main() {
  const char* version = OpenSSL_version(OPENSSL_VERSION);
  std::printf("%s\n", version);
  std::string expected = std::string("OpenSSL ") + KORVALE_EXPECTED_OPENSSL_VERSION + " ";
  if (std::string_view(version).substr(0, expected.size()) != expected) {
    Fail("expected " + expected + "(the version the build found)");
    return 1;
  }

  // "OPENSSLDIR: \"C:/...\"": a drive letter, not a path of the build machine
  // (which Windows would take on whatever drive is current).
  bool dirs_ok = true;
  for (int which : {OPENSSL_DIR, OPENSSL_MODULES_DIR, OPENSSL_ENGINES_DIR}) {
    std::string_view dir = OpenSSL_version(which);
    std::printf("%.*s\n", static_cast<int>(dir.size()), dir.data());
    auto quote = dir.find('"');
    if (quote == std::string_view::npos || dir.size() < quote + 4 || dir[quote + 2] != ':' ||
        (dir[quote + 3] != '/' && dir[quote + 3] != '\\')) {
      dirs_ok = Fail(std::string(dir) + ": not an absolute Windows path");
    }
  }
  if (!dirs_ok) return 1;

  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    Fail("SSL_CTX_new(TLS_client_method())");
    return 1;
  }

  Key ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  if (!ec || !rsa) {
    Fail("generating EC and RSA keys");
    return 1;
  }
  bool ok = Handshake("EC TLS 1.3", ec.get(), TLS1_3_VERSION);
  ok = Handshake("RSA TLS 1.3", rsa.get(), TLS1_3_VERSION) && ok;
  ok = Handshake("EC TLS 1.2", ec.get(), TLS1_2_VERSION) && ok;
  ok = Handshake("RSA TLS 1.2", rsa.get(), TLS1_2_VERSION) && ok;
  return ok ? 0 : 1;
}
