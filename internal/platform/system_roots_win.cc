#include <windows.h>
#include <wincrypt.h>

#include <set>
#include <string>

#include "platform/system_roots.h"

namespace platform {
namespace {

std::string encodedOf(PCCERT_CONTEXT c) {
  return std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
}

// The certificates of one of the user's system stores, as DER.
template <class Each>
void forEachIn(const wchar_t* store_name, Each each) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, store_name);
  if (store == nullptr) return;
  for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(store, c)) != nullptr;) each(c);
  ::CertCloseStore(store, 0);
}

}  // namespace

// Only ROOT holds anchors. The CA store is not trusted: any program the user
// runs may add to it without the prompt that ROOT shows, and Windows itself
// takes it as intermediates only. What the Disallowed store names is never
// an anchor.
bool LoadSystemRoots(SSL_CTX* ctx) {
  std::set<std::string> disallowed;
  forEachIn(L"Disallowed", [&](PCCERT_CONTEXT c) { disallowed.insert(encodedOf(c)); });
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int loaded = 0;
  forEachIn(L"ROOT", [&](PCCERT_CONTEXT c) {
    if (disallowed.contains(encodedOf(c))) return;
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (cert == nullptr) return;
    if (X509_STORE_add_cert(store, cert) == 1) ++loaded;
    X509_free(cert);
  });
  return loaded > 0;
}

}  // namespace platform
