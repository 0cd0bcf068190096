// One protocol line: a line that decodes must encode, and the encoded line
// must decode to the same record, field by field. Encoding that record again
// must give the very same line: the encoder's form is canonical.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "protocol/fields.h"
#include "protocol/message.h"

namespace {

using protocol::Message;

void checkSame(bool same, std::string_view key) {
  if (!same) fuzz::Check(false, "the round trip changed " + std::string(key));
}

void checkEqual(const Message& a, const Message& b) {
  for (const protocol::Field& f : protocol::kMessageFields) {
    switch (f.type) {
      case protocol::Field::Type::kText: checkSame(a.*f.text == b.*f.text, f.key); break;
      case protocol::Field::Type::kInteger: checkSame(a.*f.integer == b.*f.integer, f.key); break;
      case protocol::Field::Type::kTunnels:
        checkSame(a.Tunnels.size() == b.Tunnels.size(), "the number of tunnels");
        for (size_t i = 0; i < a.Tunnels.size(); ++i) {
          for (const protocol::TunnelField& t : protocol::kTunnelFields) {
            checkSame(a.Tunnels[i].*t.text == b.Tunnels[i].*t.text, t.key);
          }
        }
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto decoded = protocol::DecodeLine(line);
  if (!decoded) return 0;

  auto encoded = protocol::Encode(*decoded);
  if (!encoded) {
    // Escapes may make the line longer than the one read (\b becomes \u0008).
    fuzz::Check(encoded.error() == protocol::ErrLineTooLong, "encode failed for a decoded record");
    return 0;
  }
  fuzz::Check(encoded->ends_with('\n'), "encoded line without LF");
  std::string_view json(encoded->data(), encoded->size() - 1);
  fuzz::Check(json.find('\n') == std::string_view::npos, "LF inside an encoded line");

  auto again = protocol::DecodeLine(json);
  fuzz::Check(again.has_value(), "an encoded line does not decode");
  checkEqual(*decoded, *again);

  auto reencoded = protocol::Encode(*again);
  fuzz::Check(reencoded.has_value() && *reencoded == *encoded, "encoding is not canonical");
  return 0;
}
