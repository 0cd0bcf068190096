/*
 * Decodes data as a run of message lines and counts them until ReadMessage fails; the end of data
 * is such a failure too.
 */
#include "protocol/read_stream.h"

#include <memory>

#include "platform/memory_reader.h"
#include "protocol/message.h"

namespace protocol {

errors::Error ReadStream(std::string_view data, size_t chunk, size_t& count) {
  platform::BufferedReader reader(std::make_shared<platform::MemoryReader>(std::string(data), chunk));
  count = 0;
  for (;;) {
    auto m = ReadMessage(reader);
    if (!m) return m.error();
    ++count;
  }
}

}  // namespace protocol
