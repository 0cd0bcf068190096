// Output on Windows. A console gets the text as UTF-16, so that non-ASCII
// text shows as it is, from a thread of its own: a console in which the user
// selects text blocks every write until the selection ends, and no caller
// (the logger under its lock, the control session) may wait for that. What
// does not fit while the console is blocked is dropped and counted. Anything
// else (a file, a pipe) gets the bytes unchanged, on the caller's thread.
#include <io.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/sys/output.h"
#include "platform/sys/text_win.h"

namespace platform {
namespace {

// Text waiting for the console, in UTF-16 code units.
constexpr size_t kQueueLimit = 512 * 1024;

std::function<void(std::wstring_view)>& writerForTests() {
  static std::function<void(std::wstring_view)> write;
  return write;
}

void writeConsole(HANDLE h, std::wstring_view text) {
  if (writerForTests()) {
    writerForTests()(text);
    return;
  }
  DWORD written = 0;
  ::WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

class ConsoleWriter {
 public:
  // Started on first use, never freed: it may be writing at exit.
  static ConsoleWriter& Get() {
    static std::once_flag once;
    std::call_once(once, [] { started.store(new ConsoleWriter); });
    return *started.load();
  }
  static ConsoleWriter* IfStarted() { return started.load(); }

  // Never waits for the console.
  void Write(HANDLE h, std::wstring text) {
    std::lock_guard lock(mu_);
    if (queued_ + text.size() > kQueueLimit) {
      ++dropped_;
      return;
    }
    queued_ += text.size();
    queue_.push_back({h, std::move(text)});
    wake_.notify_one();
  }

  bool Flush(Duration limit) {
    std::unique_lock lock(mu_);
    return drained_.wait_for(lock, limit, [&] { return queue_.empty() && !writing_; });
  }

 private:
  ConsoleWriter() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      auto [h, text] = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= text.size();
      size_t dropped = std::exchange(dropped_, 0);
      writing_ = true;
      lock.unlock();
      writeConsole(h, text);
      if (dropped > 0) {
        writeConsole(h, Widen("korvale-tunnel: " + std::to_string(dropped) +
                              " lines of output dropped while the console was blocked\n"));
      }
      lock.lock();
      writing_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }

  static inline std::atomic<ConsoleWriter*> started{nullptr};
  std::mutex mu_;
  std::condition_variable wake_, drained_;
  std::deque<std::pair<HANDLE, std::wstring>> queue_;
  size_t queued_ = 0;
  size_t dropped_ = 0;
  bool writing_ = false;
};

}  // namespace

void WriteAll(int fd, std::string_view text) {
  HANDLE h = ::GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : fd == 2 ? STD_ERROR_HANDLE : STD_INPUT_HANDLE);
  if (fd > 2) h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  bool console = writerForTests() ? fd <= 2 : h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode);
  if (console) {
    ConsoleWriter::Get().Write(h, Widen(text));
    return;
  }
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  while (!text.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}

bool IsJournalStream(int) { return false; }

bool FlushOutput(Duration limit) {
  ConsoleWriter* writer = ConsoleWriter::IfStarted();
  return writer == nullptr || writer->Flush(limit);
}

void PrepareConsole() {
  // Only in a console of our own (started from Explorer or a task, not from
  // a shell that keeps its console after us): the mode outlives the program.
  DWORD processes[2];
  if (::GetConsoleProcessList(processes, 2) != 1) return;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || in == nullptr || !::GetConsoleMode(in, &mode)) return;
  if (mode & ENABLE_QUICK_EDIT_MODE) ::SetConsoleMode(in, (mode | ENABLE_EXTENDED_FLAGS) & ~ENABLE_QUICK_EDIT_MODE);
}

void SetConsoleWriterForTests(std::function<void(std::wstring_view)> write) { writerForTests() = std::move(write); }

}  // namespace platform
