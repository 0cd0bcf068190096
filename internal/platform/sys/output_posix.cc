#include "platform/sys/output.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool FlushOutput(Duration) { return true; }  // nothing is queued

void PrepareConsole() {}

}  // namespace platform
