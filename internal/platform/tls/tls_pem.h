// A TLS server's certificate chain and private key, read from PEM files with
// errors that say what is wrong with which file.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "errors/error.h"

namespace platform {

// Loads the certificate chain in cert_file (the server's certificate first,
// then its intermediates) and the private key in key_file into ctx. Errors
// read "certificate PATH: REASON" or "key PATH: REASON", the reason one of
// "no such file or directory", "permission denied", "no certificate in it",
// "no private key in it", "encrypted with a passphrase", "does not match
// certificate PATH", or the library's own.
errors::Status UseCertificateAndKey(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file);

}  // namespace platform
