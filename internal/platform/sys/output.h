// Writing text to a descriptor of the process (standard output, standard
// error) with nothing buffered in between.
#pragma once

#include <string_view>

#include "platform/clock/time.h"

#ifdef _WIN32
#include <functional>
#include <string>
#endif

namespace platform {

// Writes all of text to fd, one write(2) when the descriptor takes it. A
// failed write is ignored: there is nowhere left to report it.
// On Windows a console is written from a thread of its own (a selection in
// the console blocks its writes), and what does not fit in its queue while it
// is blocked is dropped and counted.
void WriteAll(int fd, std::string_view text);

// Whether fd is the stream that systemd's journal reads (JOURNAL_STREAM
// names its device and inode), where a line may open with its syslog
// priority ("<4>"), which the journal takes off. False on Windows.
bool IsJournalStream(int fd);

// Waits, at most limit, until output queued for a console is written; false
// when some is left. Call before the process exits.
bool FlushOutput(Duration limit);

// At start: on Windows, in a console that the program has to itself, turns
// QuickEdit off, so that a click does not start a selection that blocks the
// console's output. Elsewhere nothing.
void PrepareConsole();

#ifdef _WIN32
// For tests: standard output and error count as a console, and its text goes
// to write (on the console's thread) instead.
void SetConsoleWriterForTests(std::function<void(std::wstring_view)> write);
#endif

}  // namespace platform
