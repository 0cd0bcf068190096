#include <io.h>

#include "platform/output.h"
#include "platform/text_win.h"

namespace platform {

// A console gets the text as UTF-16, so that non-ASCII text shows as it is;
// anything else (a file, a pipe) gets the bytes unchanged.
void WriteAll(int fd, std::string_view text) {
  HANDLE h = ::GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : fd == 2 ? STD_ERROR_HANDLE : STD_INPUT_HANDLE);
  if (fd > 2) h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    std::wstring wide = Widen(text);
    DWORD written = 0;
    ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  while (!text.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}

}  // namespace platform
