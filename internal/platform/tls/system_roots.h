// The system's trust, for a TLS context that verifies its peers with it.
#pragma once

#include <openssl/ssl.h>

namespace platform {

// Makes ctx verify peer certificates as the system does. Linux: OpenSSL's
// default paths (the distribution's trusted roots). Windows: Windows' own
// chain engine, which fetches a root it does not hold yet, honours the
// Disallowed store, takes the CA store as intermediates only, and checks the
// name the connection asked for (the verify parameter's host or IP address).
// False when the system's trust cannot be used.
bool TrustSystemRoots(SSL_CTX* ctx);

}  // namespace platform
