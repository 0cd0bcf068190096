/*
 * Starts OpenSSL once per process, frees its per-thread state and turns its error queue into text.
 */
#include "platform/tls/tls_library.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

namespace platform {

void InitTlsLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef _WIN32
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#else
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
#endif
  });
}

void ReleaseTlsThreadState() { OPENSSL_thread_stop(); }

std::string TakeTlsErrorReason(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // The code was taken before the queue was cleared; a code the library has no text for also gives
  // the fallback.
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : fallback;
}

}  // namespace platform
