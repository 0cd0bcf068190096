// Test certificates, made once per test process in a temporary directory.
#pragma once

#include <memory>
#include <string>

#include "platform/cert_pool.h"

namespace testsupport {

struct TestCerts {
  std::string dir;
  std::string ca_pem, other_ca_pem;    // paths
  std::string server_pem, server_key;  // valid for localhost, 127.0.0.1, ::1

  // The pool that trusts ca_pem (or other_ca_pem).
  std::shared_ptr<const platform::CertPool> CaPool() const;
  std::shared_ptr<const platform::CertPool> OtherCaPool() const;
};

// Makes the certificates on first use; aborts the test when openssl fails.
const TestCerts& Certs();

}  // namespace testsupport
