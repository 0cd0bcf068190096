/*
 * Writes straight to the descriptor on the caller's thread and tells the journal's stream by its
 * device and inode. With no queue in between, flushing and console set-up have nothing to do.
 */
#include "platform/sys/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace platform {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // A signal came before any byte was written, so the same text is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool IsJournalStream(int fd) {
  // "DEVICE:INODE", both decimal (sd_journal_stream_fd(3)).
  const char* stream = std::getenv("JOURNAL_STREAM");
  uintmax_t device = 0, inode = 0;
  char rest = 0;
  // The %c catches trailing text: "8:123" converts 2 fields and passes, "8:123x" converts 3 and is
  // refused.
  if (stream == nullptr || std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

bool FlushOutput(Duration) { return true; }  // nothing is queued

void PrepareConsole() {}

}  // namespace platform
