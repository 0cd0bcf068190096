// What the relay says about its own certificate before it serves with it:
// one that agents would refuse (expired, not yet valid) stops the start; one
// that expires soon, or a CA's given as the server's, is named in a warning,
// with its dates.
#pragma once

#include <chrono>
#include <string>

namespace relay {

// Warned about when the certificate expires within this.
inline constexpr std::chrono::hours kCertificateExpiresSoon{14 * 24};

struct CertificateFindings {
  std::string refusal;  // why the relay must not start with it; empty when it may
  std::string warning;  // what the operator should know; may be empty
};

// Looks at the first certificate of the PEM file cert_file (the server's
// own), as of now; one that expires within `soon` is warned about.
CertificateFindings CheckCertificate(const std::string& cert_file, std::chrono::system_clock::time_point now,
                                     std::chrono::seconds soon = kCertificateExpiresSoon);

}  // namespace relay
