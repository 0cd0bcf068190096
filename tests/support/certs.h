// Test certificates, made once per test process in a temporary directory
// (on Windows, once per test run by CTest).
#pragma once

#include <memory>
#include <string>

#include "platform/tls/cert_pool.h"

namespace testsupport {

struct TestCerts {
  std::string dir;
  std::string ca_pem, other_ca_pem;    // paths
  std::string server_pem, server_key;  // valid for localhost, 127.0.0.1, ::1
  // The same names through an intermediate CA (signed by ca_pem): the chain
  // file holds the server's certificate and then the intermediate's.
  std::string intermediate_pem, inter_chain_pem, inter_server_key;

  // A pool of the one certificate in a PEM file: a CA, an intermediate, a server's own.
  std::shared_ptr<const platform::CertPool> PoolOf(const std::string& pem_path) const;
  // The pool that trusts ca_pem (or other_ca_pem).
  std::shared_ptr<const platform::CertPool> CaPool() const { return PoolOf(ca_pem); }
  std::shared_ptr<const platform::CertPool> OtherCaPool() const { return PoolOf(other_ca_pem); }
};

// Makes the certificates on first use; aborts the test when openssl fails.
const TestCerts& Certs();

}  // namespace testsupport
