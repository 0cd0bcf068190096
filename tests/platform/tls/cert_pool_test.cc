/*
 * Feeds PEM text of many shapes to a certificate pool and checks how many certificates it takes
 * from each. The inputs are built from freshly read test certificates by small edits, such as
 * added header lines, trailing blanks or CRLF line ends. A block that cannot be used is passed
 * over without stopping the search, so a good one behind it still counts.
 */
#include "platform/tls/cert_pool.h"

#include <gtest/gtest.h>

#include "platform/sys/files.h"
#include "support/certs.h"

namespace {

std::string fileText(const std::string& path) { return platform::ReadFile(path).value_or(""); }

TEST(CertPool, TakesHeaderlessCertificateBlocksOnly) {
  const std::string ca = fileText(testsupport::Certs().ca_pem);
  const std::string other = fileText(testsupport::Certs().other_ca_pem);
  const std::string key = fileText(testsupport::Certs().server_key);
  // The edits below need a non-empty text: they look for its first line end and step back from its
  // last character.
  ASSERT_FALSE(ca.empty());
  std::string with_header = ca;
  // Goes in right after the BEGIN line. The empty line is what separates PEM headers from the
  // content.
  with_header.insert(with_header.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n";
  // Unlike the block above, this one decodes as base64 and fails only when its content is parsed.
  const std::string not_x509 = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  std::string unended;  // each block is read at most once: this takes a moment, not minutes
  for (int i = 0; i < 50000; ++i) unended += "-----BEGIN CERTIFICATE-----\n";
  std::string blanks = ca;  // boundary lines with trailing spaces and tabs
  // Inserted through iterators: GCC 12 at -O2 takes the position forms for
  // overlapping copies (-Wrestrict).
  blanks.insert(blanks.begin() + static_cast<std::ptrdiff_t>(blanks.find('\n')), {' ', '\t', ' '});
  // Lands in front of the last character, the line feed that closes the END line.
  blanks.insert(blanks.end() - 1, '\t');
  std::string crlf;
  for (char c : ca) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  struct Case {
    const char* name;
    std::string pem;
    size_t added;
  };
  // A BEGIN line inside an open block starts afresh: the "abc" block is given up, the certificate
  // behind it is read, and a leftover END line is ignored. That gives 1 in each of the cases with
  // a missing END.
  const Case cases[] = {
      {"one", ca, 1},
      {"two with text around", "bundle:\n" + ca + "between\n" + other + "end\n", 2},
      {"private key only", key, 0},
      {"key then certificate", key + ca, 1},
      {"header lines", with_header, 0},
      {"content that is not X.509", not_x509 + ca, 1},
      {"undecodable block, then a good one", broken + ca, 1},
      {"BEGIN without END, then a good one", "-----BEGIN CERTIFICATE-----\nabc\n" + ca, 1},
      {"CRLF line ends", crlf, 1},
      {"blanks after the boundary lines", blanks + crlf, 2},
      {"a block inside an unended one", "-----BEGIN CERTIFICATE-----\nabc\n" + ca + "-----END CERTIFICATE-----\n", 1},
      {"many BEGIN lines without END, then a good one", unended + ca, 1},
      {"nothing", "", 0},
  };
  for (const Case& c : cases) {
    // A new pool for each case, so its size equals what this one call added.
    platform::CertPool pool;
    EXPECT_EQ(pool.AppendPem(c.pem), c.added) << c.name;
    EXPECT_EQ(pool.size(), c.added) << c.name;
  }
}

}  // namespace
