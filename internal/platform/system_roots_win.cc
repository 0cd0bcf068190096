#include <windows.h>
#include <wincrypt.h>

#include <initializer_list>

#include "platform/system_roots.h"

namespace platform {

// ROOT holds the anchors, CA the intermediates a server may leave out.
bool LoadSystemRoots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int loaded = 0;
  for (const wchar_t* name : {L"ROOT", L"CA"}) {
    HCERTSTORE system = ::CertOpenSystemStoreW(0, name);
    if (system == nullptr) continue;
    for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(system, c)) != nullptr;) {
      const unsigned char* der = c->pbCertEncoded;
      X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
      if (cert == nullptr) continue;
      if (X509_STORE_add_cert(store, cert) == 1) ++loaded;
      X509_free(cert);
    }
    ::CertCloseStore(system, 0);
  }
  return loaded > 0;
}

}  // namespace platform
