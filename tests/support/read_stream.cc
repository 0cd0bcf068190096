/*
 * Feeds data through a buffered reader to the message parser; the loop leaves only through an
 * error, so count is final on return.
 */
#include "support/read_stream.h"

#include <memory>

#include "protocol/message.h"
#include "support/memory_reader.h"

namespace testsupport {

errors::Error ReadStream(std::string_view data, size_t chunk, size_t& count) {
  platform::BufferedReader reader(std::make_shared<MemoryReader>(std::string(data), chunk));
  count = 0;
  for (;;) {
    auto m = protocol::ReadMessage(reader);
    if (!m) return m.error();
    ++count;
  }
}

}  // namespace testsupport
