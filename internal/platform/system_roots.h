// The system's trusted roots, loaded into a TLS context.
#pragma once

#include <openssl/ssl.h>

namespace platform {

// OpenSSL's default paths on Linux; the ROOT and CA certificate stores on
// Windows. False when nothing could be loaded.
bool LoadSystemRoots(SSL_CTX* ctx);

}  // namespace platform
