// Files on Windows: UTF-16 paths; a private mode (no bits for group or
// others) becomes an access list of the owner, SYSTEM and Administrators,
// nothing inherited from the folder above; files that another program holds
// for a moment (a virus scanner, a backup or sync tool) are tried again.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "platform/sys/files.h"
#include "platform/sys/files_win.h"
#include "platform/sys/path.h"
#include "platform/sys/text_win.h"

#undef ReplaceFile  // <windows.h> names its own; ours is platform::ReplaceFile

namespace platform {
namespace {

// A Windows error as a SystemError; "not found" ones carry ENOENT so that
// IsNotExist works alike on every system.
errors::Error fileError(const std::string& op, DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return errors::FromErrno(op, ENOENT);
    case ERROR_ACCESS_DENIED: return errors::FromErrno(op, EACCES);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return errors::FromErrno(op, EEXIST);
    default: return errors::Error::Make<errors::SystemError>(op, static_cast<int>(code), SystemMessage(code));
  }
}

// Windows reports a regular file where a directory should be as a missing
// path; POSIX says "not a directory", and only a missing path means "no
// token yet". Looks for the existing ancestor to tell the two apart.
bool fileOnPath(const std::string& path) {
  for (std::string dir = DirName(path); dir != "." && !dir.empty(); dir = DirName(dir)) {
    DWORD attributes = ::GetFileAttributesW(Widen(dir).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (DirName(dir) == dir) break;
  }
  return false;
}

errors::Error openError(const std::string& path, DWORD code) {
  if (code == ERROR_PATH_NOT_FOUND && fileOnPath(path)) return errors::FromErrno("open " + path, ENOTDIR);
  return fileError("open " + path, code);
}

std::function<void()>& heldHook() {
  static std::function<void()> hook;
  return hook;
}

// Tries call (true: done) again while it fails because another program holds
// the file: such programs let go within a second. GetLastError tells why the
// last try failed.
template <class Call>
bool whileHeld(Call call) {
  using namespace std::chrono_literals;
  static constexpr std::chrono::milliseconds kPauses[] = {20ms, 50ms, 100ms, 200ms, 300ms, 350ms};
  for (auto pause : kPauses) {
    if (call()) return true;
    DWORD code = ::GetLastError();
    if (code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION && code != ERROR_ACCESS_DENIED) return false;
    if (heldHook()) heldHook()();
    std::this_thread::sleep_for(pause);
    ::SetLastError(code);
  }
  return call();
}

// Full access for the user, SYSTEM and Administrators; a folder's entries
// pass on to what it holds.
std::wstring privateAcl(const wchar_t* user_sid, bool folder) {
  std::wstring flags = folder ? L"OICI" : L"";
  std::wstring acl;
  for (std::wstring who : {std::wstring(user_sid), std::wstring(L"SY"), std::wstring(L"BA")}) {
    acl += L"(A;" + flags + L";FA;;;" + who + L")";
  }
  return acl;
}

// The security descriptor of a private file or folder (for a folder, its
// entries pass on to what it holds).
class PrivateAccess {
 public:
  static errors::Result<PrivateAccess> Make(const std::string& path, bool folder) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return errors::Fail(fileError("access " + path, ::GetLastError()));
    }
    std::unique_ptr<void, decltype(&::CloseHandle)> token_owner(token, &::CloseHandle);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<char[]> user(new char[size]);
    wchar_t* sid = nullptr;
    if (!::GetTokenInformation(token, TokenUser, user.get(), size, &size) ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid, &sid)) {
      return errors::Fail(fileError("access " + path, ::GetLastError()));
    }
    std::wstring sddl = L"D:P" + privateAcl(sid, folder);
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      return errors::Fail(fileError("access " + path, ::GetLastError()));
    }
    return PrivateAccess(descriptor);
  }

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

  // The list as SDDL, for tests.
  std::string Text() const {
    wchar_t* sddl = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor_.get(), SDDL_REVISION_1,
                                                                DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
      return "";
    }
    std::string text = Narrow(sddl);
    ::LocalFree(sddl);
    return text;
  }

 private:
  explicit PrivateAccess(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor, &::LocalFree) {
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor;
    attributes_.bInheritHandle = FALSE;
  }
  std::unique_ptr<void, decltype(&::LocalFree)> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// What a mode asks for: the folder's inherited access, or private access.
errors::Result<std::optional<PrivateAccess>> accessFor(const std::string& path, FileMode mode, bool folder) {
  if ((mode & 077) != 0) return std::optional<PrivateAccess>();
  auto access = PrivateAccess::Make(path, folder);
  if (!access) return errors::Fail(access.error());
  return std::optional<PrivateAccess>(std::move(*access));
}

SECURITY_ATTRIBUTES* attributesOf(std::optional<PrivateAccess>& access) {
  return access ? access->attributes() : nullptr;
}

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h);
  }
  bool valid() const { return h != INVALID_HANDLE_VALUE; }
};

HANDLE openForReading(const std::string& path) {
  std::wstring wide = Widen(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  whileHeld([&] {
    h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return h != INVALID_HANDLE_VALUE;
  });
  return h;
}

errors::Result<std::string> readAll(HANDLE h, const std::string& path, size_t max_bytes, bool limited) {
  std::string content;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return errors::Fail(fileError("read " + path, ::GetLastError()));
    if (n == 0) return content;
    content.append(buf, n);
    if (limited && content.size() > max_bytes) {
      return errors::Fail(errors::Error::New(path + ": larger than " + std::to_string(max_bytes) + " bytes"));
    }
  }
}

errors::Status writeAll(HANDLE h, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr))
      return errors::Fail(fileError("write " + path, ::GetLastError()));
    data.remove_prefix(n);
  }
  return {};
}

}  // namespace

void SetFileHeldHook(std::function<void()> hook) { heldHook() = std::move(hook); }

std::string PrivateAccessText(bool folder) {
  auto access = PrivateAccess::Make("", folder);
  return access ? access->Text() : "";
}

errors::Result<std::string> ReadFile(const std::string& path) {
  Handle f(openForReading(path));
  if (!f.valid()) return errors::Fail(openError(path, ::GetLastError()));
  return readAll(f.h, path, 0, false);
}

errors::Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  Handle f(openForReading(path));
  if (!f.valid()) return errors::Fail(openError(path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(f.h, &info)) return errors::Fail(fileError("stat " + path, ::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return errors::Fail(errors::FromErrno("read " + path, EISDIR));
  }
  if (::GetFileType(f.h) != FILE_TYPE_DISK) return errors::Fail(errors::Error::New(path + ": not a regular file"));
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) {
    return errors::Fail(errors::Error::New(path + ": larger than " + std::to_string(max_bytes) + " bytes"));
  }
  return readAll(f.h, path, max_bytes, true);
}

bool IsNotExist(const errors::Error& err) {
  auto* sys = errors::As<errors::SystemError>(err);
  return sys != nullptr && sys->code() == ENOENT;
}

errors::Status MkdirAll(const std::string& path, FileMode mode) {
  DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return errors::Fail(errors::FromErrno("mkdir " + path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // A volume's root ("C:\\", a share's) is never made: when it is not there,
  // the folder below it fails with the reason (an unreachable server).
  if (parent == path) return {};
  if (parent != ".") {
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  auto access = accessFor(path, mode, true);
  if (!access) return errors::Fail(access.error());
  if (!::CreateDirectoryW(Widen(path).c_str(), attributesOf(*access))) {
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return {};  // made meanwhile, by someone else
    return errors::Fail(fileError("mkdir " + path, ::GetLastError()));
  }
  return {};
}

errors::Status WriteFileSynced(const std::string& path, std::string_view data, FileMode mode) {
  auto access = accessFor(path, mode, false);
  if (!access) return errors::Fail(access.error());
  std::wstring wide = Widen(path);
  Handle f(INVALID_HANDLE_VALUE);
  whileHeld([&] {
    f.h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, attributesOf(*access), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    return f.valid();
  });
  if (!f.valid()) return errors::Fail(fileError("open " + path, ::GetLastError()));
  if (auto written = writeAll(f.h, path, data); !written) return written;
  if (!::FlushFileBuffers(f.h)) return errors::Fail(fileError("sync " + path, ::GetLastError()));
  return {};
}

errors::Status ReplaceFile(const std::string& path, std::string_view data, FileMode mode) {
  auto access = accessFor(path, mode, false);
  if (!access) return errors::Fail(access.error());
  std::string tmp = path + ".tmp";
  std::wstring wide_tmp = Widen(tmp);
  std::wstring wide = Widen(path);
  whileHeld([&] { return ::DeleteFileW(wide_tmp.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND; });
  // A stale file is not reused (it keeps its own access list): what stays
  // makes CREATE_NEW fail.
  {
    Handle f(INVALID_HANDLE_VALUE);
    whileHeld([&] {
      f.h = ::CreateFileW(wide_tmp.c_str(), GENERIC_WRITE, 0, attributesOf(*access), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
      return f.valid();
    });
    if (!f.valid()) return errors::Fail(fileError("open " + tmp, ::GetLastError()));
    if (auto written = writeAll(f.h, tmp, data); !written) return written;
    if (!::FlushFileBuffers(f.h)) return errors::Fail(fileError("sync " + tmp, ::GetLastError()));
  }
  if (!whileHeld([&] {
        return ::MoveFileExW(wide_tmp.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      })) {
    DWORD code = ::GetLastError();
    ::DeleteFileW(wide_tmp.c_str());
    return errors::Fail(fileError("rename " + tmp + " " + path, code));
  }
  return {};
}

}  // namespace platform
