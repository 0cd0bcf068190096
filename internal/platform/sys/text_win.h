// Text between the program (UTF-8) and the Windows API (UTF-16).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's description of an error code, lower-cased at the start and
// without the final full stop and line end.
std::string SystemMessage(DWORD code);

}  // namespace platform
