/*
 * Provides one set of test certificates for the whole process: the first call of Certs has them
 * made, or finds them ready on Windows, and fills in the paths that later calls share. PoolOf
 * turns one of those files into a pool for TLS checks.
 */
#include "support/certs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sys/files.h"

namespace testsupport {

std::shared_ptr<const platform::CertPool> TestCerts::PoolOf(const std::string& path) const {
  auto pool = std::make_shared<platform::CertPool>();
  auto pem = platform::ReadFile(path);
  EXPECT_TRUE(pem.has_value());
  if (pem) {
    // AppendPem's count must be 1, so a file with a whole chain, such as inter_chain_pem, does not
    // fit here. An unreadable file fails the test and leaves the pool empty.
    EXPECT_EQ(pool->AppendPem(*pem), 1u);
  }
  return pool;
}

namespace {

#ifdef _WIN32
// Under wine the tests cannot run the build machine's openssl: CTest makes
// the certificates before the tests start (a fixture), in the build folder.
std::string makeCertificates() {
  std::string dir = std::string("Z:") + KORVALE_TEST_CERTS_DIR;
  if (!std::filesystem::exists(dir + "/ca.pem")) ADD_FAILURE() << "no test certificates in " << dir;
  return dir;
}
#else
std::string makeCertificates() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvale-certs-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so tmpl must be a writable string that outlives
  // the call.
  std::string dir = ::mkdtemp(tmpl.data());
  std::string cmd = std::string("bash '") + KORVALE_TEST_SUPPORT_DIR + "/make_certs.sh' '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "making test certificates failed: " << cmd;
  // A function given to atexit cannot capture, so the path is kept in a static. It is made before
  // atexit is called, and is therefore destroyed only after the removal has run.
  static std::string made_dir = dir;
  std::atexit([] { std::filesystem::remove_all(made_dir); });
  return dir;
}
#endif

}  // namespace

const TestCerts& Certs() {
  static const TestCerts certs = [] {
    TestCerts c;
    c.dir = makeCertificates();
    c.ca_pem = c.dir + "/ca.pem";
    c.other_ca_pem = c.dir + "/other-ca.pem";
    c.server_pem = c.dir + "/server.pem";
    c.server_key = c.dir + "/server.key";
    c.intermediate_pem = c.dir + "/inter.pem";
    c.inter_chain_pem = c.dir + "/inter-chain.pem";
    c.inter_server_key = c.dir + "/inter-server.key";
    return c;
  }();
  return certs;
}

}  // namespace testsupport
