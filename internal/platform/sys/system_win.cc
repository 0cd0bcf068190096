#include <windows.h>
#include <shellapi.h>

#include <cerrno>

#include "platform/sys/system.h"
#include "platform/sys/text_win.h"

namespace platform {

// %AppData%, as the Windows environment gives it.
errors::Result<std::string> UserConfigDir() {
  const wchar_t* app_data = ::_wgetenv(L"APPDATA");
  if (app_data == nullptr || *app_data == L'\0') return errors::Fail(errors::Error::New("%AppData% is not defined"));
  return Narrow(app_data);
}

errors::Result<std::string> HostName() {
  wchar_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) {
    DWORD code = ::GetLastError();
    return errors::Fail(
        errors::Error::Make<errors::SystemError>("host name", static_cast<int>(code), SystemMessage(code)));
  }
  return Narrow(std::wstring_view(name, size));
}

std::vector<std::string> CommandLineArguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

// The console and its handles belong to the process from the start; nothing
// of ours can take their place.
void EnsureStandardDescriptors() {}

// Windows has no per-process limit on sockets to raise.
void RaiseOpenFileLimit() {}
uint64_t OpenFileLimit() { return UINT64_MAX; }

}  // namespace platform
