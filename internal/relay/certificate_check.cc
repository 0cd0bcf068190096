/*
 * Looks at a server's certificate file and puts into words what is wrong with it. CheckCertificate
 * reads the first certificate in the PEM file and compares its dates with the given time. A
 * certificate outside its dates ends the check at once; a near expiry and a CA mark are gathered
 * as one warning. A file that cannot be read gives empty findings, so these alone do not prove a
 * usable certificate.
 */
#include "relay/certificate_check.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace relay {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every return path.
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct FreeTime {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

std::string timeText(const ASN1_TIME* t) {
  std::unique_ptr<BIO, FreeBio> out(BIO_new(BIO_s_mem()));
  if (!out || ASN1_TIME_print(out.get(), t) != 1) return "?";
  char* data = nullptr;
  // The data still belongs to the BIO and has no ending NUL, so it is copied by length before out
  // is freed.
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// Whether a is before b.
bool before(const ASN1_TIME* a, const ASN1_TIME* b) { return ASN1_TIME_compare(a, b) < 0; }

}  // namespace

CertificateFindings CheckCertificate(const std::string& cert_file, std::chrono::system_clock::time_point now,
                                     std::chrono::seconds soon_enough) {
  std::unique_ptr<BIO, FreeBio> in(BIO_new_file(cert_file.c_str(), "r"));
  std::unique_ptr<X509, FreeX509> cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return {};  // loading it says what is wrong
  time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::unique_ptr<ASN1_TIME, FreeTime> now_time(ASN1_TIME_set(nullptr, seconds));
  // The end of the warning period: with soon_enough at 14 days, a certificate that ends in 10 days
  // gets a warning and one that ends in 20 does not.
  std::unique_ptr<ASN1_TIME, FreeTime> soon(ASN1_TIME_set(nullptr, seconds + soon_enough.count()));
  if (!now_time || !soon) return {};
  // Both times point into cert and must not be freed or used after it.
  const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  std::string dates = "valid from " + timeText(not_before) + " to " + timeText(not_after);
  const std::string subject = "the certificate in " + cert_file;
  if (before(now_time.get(), not_before)) return {subject + " is not valid yet: " + dates, ""};
  if (before(not_after, now_time.get())) return {subject + " has expired: " + dates, ""};
  CertificateFindings findings;
  if (before(not_after, soon.get())) findings.warning = subject + " expires soon: " + dates;
  // A quick self-signed certificate is often marked as a CA's, and works;
  // a CA's certificate given in place of the server's is worth a word.
  if (X509_check_ca(cert.get()) != 0) {
    // Both warnings can apply to one certificate and are then joined with "; ".
    if (!findings.warning.empty()) findings.warning += "; ";
    findings.warning += subject + " is a CA's (basic constraints CA:TRUE), not a server's: " +
                        "give the server's own certificate first, then its chain";
  }
  return findings;
}

}  // namespace relay
