// The system's trusted roots, loaded into a TLS context.
#pragma once

#include <openssl/ssl.h>

namespace platform {

// OpenSSL's default paths on Linux; the ROOT certificate store on Windows,
// less what its Disallowed store names. False when nothing could be loaded.
bool LoadSystemRoots(SSL_CTX* ctx);

}  // namespace platform
