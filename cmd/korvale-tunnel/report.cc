/*
 * Builds the text shown when the relay welcomes the tunnel: one line with the addresses, then at
 * most one more about the requested name. It only returns the string, and the caller writes it.
 */
#include "report.h"

#include "logging/format.h"
#include "platform/net/address.h"
#include "protocol/vocabulary.h"

namespace frontend {

std::string OnlineReport(const protocol::Message& welcome, const std::string& local,
                         const std::string& requested_name) {
  // The relay's texts are shown with what a terminal would act on escaped.
  std::string host = logging::Printable(welcome.PublicHost);
  std::string name = logging::Printable(welcome.PublicName);
  std::string public_address = platform::JoinHostPort(host, std::to_string(welcome.PublicPort));
  std::string shown = public_address;
  if (!name.empty()) {
    // A zero NamePort leaves the port out. With host "h", port 7001 and name "n", the text is "n
    // (or h:7001)"; a NamePort of 7002 makes it "n:7002 (or h:7001)".
    std::string name_form = welcome.NamePort == 0 ? name
                                                  : platform::JoinHostPort(name, std::to_string(welcome.NamePort));
    shown = name_form + " (or " + public_address + ")";
  }
  std::string out = "Tunnel online: " + shown + " -> " + local +
                    " (players at once: " + std::to_string(welcome.MaxIPs) + ")\n";
  using namespace protocol::name_status;
  // Statuses not matched below fall through to the last return, which shows the relay's own text,
  // escaped.
  const std::string& status = welcome.NameStatus;
  if (status.empty() || status == kOk) return out;
  if (status == kTaken) {
    return out + "The name " + logging::Quote(requested_name) + " is taken by another tunnel; pick another --name.\n";
  }
  if (status == kUnsupported) return out + "This relay has no hostname routing; players use the address above.\n";
  return out + "The relay refused the name " + logging::Quote(requested_name) + " (" + logging::Printable(status) +
         ").\n";
}

}  // namespace frontend
