// Windows' chain engine in place of OpenSSL's verification, for contexts that
// trust the system: the user's own roots, roots Windows fetches on demand
// (automatic root update), the Disallowed store, and its SSL policy for the
// server's name. OpenSSL still parses and checks the handshake; the chain and
// the name are judged here.
#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>

#include "platform/tls/system_roots.h"
#include "platform/sys/text_win.h"

namespace platform {
namespace {

using StorePtr = std::unique_ptr<void, decltype([](HCERTSTORE s) { ::CertCloseStore(s, 0); })>;
using CertPtr =
    std::unique_ptr<const CERT_CONTEXT, decltype([](PCCERT_CONTEXT c) { ::CertFreeCertificateContext(c); })>;
using ChainPtr =
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype([](PCCERT_CHAIN_CONTEXT c) { ::CertFreeCertificateChain(c); })>;

// Adds cert to store; the added context when asked for.
bool addTo(HCERTSTORE store, X509* cert, CertPtr* added = nullptr) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return false;
  PCCERT_CONTEXT context = nullptr;
  BOOL ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(n),
                                               CERT_STORE_ADD_USE_EXISTING, added != nullptr ? &context : nullptr);
  OPENSSL_free(der);
  if (added != nullptr) added->reset(context);
  return ok == TRUE;
}

// The name the connection checks: its host, else its IP address.
std::string nameToCheck(X509_STORE_CTX* store_ctx) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return host;
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  std::string name = ip != nullptr ? ip : "";
  OPENSSL_free(ip);
  return name;
}

// The verification error OpenSSL would have given.
int openSslError(DWORD windows_error) {
  switch (windows_error) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return X509_V_ERR_HOSTNAME_MISMATCH;
    case static_cast<DWORD>(CERT_E_EXPIRED): return X509_V_ERR_CERT_HAS_EXPIRED;
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return X509_V_ERR_INVALID_PURPOSE;
    case static_cast<DWORD>(CRYPT_E_REVOKED): return X509_V_ERR_CERT_REVOKED;
    default: return X509_V_ERR_CERT_UNTRUSTED;
  }
}

// The policy error for a chain's trust faults.
DWORD chainError(DWORD faults) {
  if (faults & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CRYPT_E_REVOKED);
  if (faults & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
  if (faults & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
  if (faults & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_EXPLICIT_DISTRUST)) {
    return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  }
  return static_cast<DWORD>(CERT_E_CHAINING);
}

// Whether a certificate of the chain is in the Disallowed store (the chain
// engine should say so itself; not every one does).
bool disallowed(const CERT_CHAIN_CONTEXT& chain) {
  StorePtr distrusted(::CertOpenSystemStoreW(0, L"Disallowed"));
  if (!distrusted || chain.cChain == 0) return false;
  const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
  for (DWORD i = 0; i < simple.cElement; ++i) {
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(distrusted.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                        simple.rgpElement[i]->pCertContext, nullptr);
    if (found != nullptr) {
      ::CertFreeCertificateContext(found);
      return true;
    }
  }
  return false;
}

// The chain the peer sent (its certificate first), judged by Windows.
DWORD verify(X509_STORE_CTX* store_ctx) {
  std::string name = nameToCheck(store_ctx);
  if (name.empty()) return static_cast<DWORD>(CERT_E_CN_NO_MATCH);  // nothing to check against: refuse
  StorePtr sent(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return ::GetLastError();
  CertPtr leaf;
  if (!addTo(sent.get(), X509_STORE_CTX_get0_cert(store_ctx), &leaf)) return ::GetLastError();
  STACK_OF(X509)* others = X509_STORE_CTX_get0_untrusted(store_ctx);
  for (int i = 0; others != nullptr && i < sk_X509_num(others); ++i) addTo(sent.get(), sk_X509_value(others, i));

  LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!::CertGetCertificateChain(nullptr, leaf.get(), nullptr, sent.get(), &chain_para, 0, nullptr, &built)) {
    return ::GetLastError();
  }
  ChainPtr chain(built);
  // The chain's own status first: the SSL policy does not flag every fault
  // everywhere (wine's passes an unknown root). Revocation was not asked for.
  constexpr DWORD kNotAsked = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  if (DWORD faults = chain->TrustStatus.dwErrorStatus & ~kNotAsked; faults != 0) return chainError(faults);
  if (disallowed(*chain)) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);

  std::wstring wide_name = Widen(name);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
  ssl_para.cbSize = sizeof ssl_para;
  ssl_para.dwAuthType = AUTHTYPE_SERVER;
  ssl_para.pwszServerName = wide_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl_para;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return ::GetLastError();
  }
  return status.dwError;
}

int verifyWithWindows(X509_STORE_CTX* store_ctx, void*) {
  DWORD error = verify(store_ctx);
  if (error == 0) return 1;
  X509_STORE_CTX_set_error(store_ctx, openSslError(error));
  return 0;
}

}  // namespace

bool TrustSystemRoots(SSL_CTX* ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, verifyWithWindows, nullptr);
  return true;
}

}  // namespace platform
