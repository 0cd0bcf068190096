/*
 * Takes a context's trust from OpenSSL's default locations; 1 means success.
 */
#include "platform/tls/system_roots.h"

namespace platform {

bool TrustSystemRoots(SSL_CTX* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; }

}  // namespace platform
