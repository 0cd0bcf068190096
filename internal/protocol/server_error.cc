/*
 * Converts between error lines and error values; a ServerError found inside a chain gives its own
 * code and message, without the text wrapped around it.
 */
#include "protocol/server_error.h"

#include "protocol/vocabulary.h"

namespace protocol {

errors::Error ServerErrorOf(const Message& m) { return errors::Error::Make<ServerError>(m.Code, m.Message); }

Message ErrorLineFor(const errors::Error& err) {
  Message m = NewMessage(Kind::kError);
  if (const auto* refused = errors::As<ServerError>(err)) {
    m.Code = refused->Code;
    m.Message = refused->Message;
  } else {
    m.Message = err.Text();
  }
  return m;
}

}  // namespace protocol
