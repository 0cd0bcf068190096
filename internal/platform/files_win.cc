// Files on Windows: UTF-16 paths, the profile's ACL in place of modes (the
// token file lives under AppData, which only its owner can read by default).
#include <cerrno>

#include "platform/files.h"
#include "platform/text_win.h"

#undef ReplaceFile  // <windows.h> names its own; ours is platform::ReplaceFile

namespace platform {
namespace {

// A Windows error as a SystemError; "not found" ones carry ENOENT so that
// IsNotExist works alike on every system.
errors::Error fileError(const std::string& op, DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return errors::FromErrno(op, ENOENT);
    case ERROR_ACCESS_DENIED:
      return errors::FromErrno(op, EACCES);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return errors::FromErrno(op, EEXIST);
    default:
      // Here code() holds the Windows number rather than an errno value, with the system's text
      // for it.
      return errors::Error::Make<errors::SystemError>(op, static_cast<int>(code), SystemMessage(code));
  }
}

// Windows reports a regular file where a directory should be as a missing
// path; POSIX says "not a directory", and only a missing path means "no
// token yet". Looks for the existing ancestor to tell the two apart.
bool fileOnPath(const std::string& path) {
  // The nearest ancestor that exists decides. For "C:\a\f\x\y" with f a file, "C:\a\f\x" is not
  // found, then "C:\a\f" is found and is no directory, so the result is true.
  for (std::string dir = DirName(path); dir != "." && !dir.empty(); dir = DirName(dir)) {
    DWORD attributes = ::GetFileAttributesW(Widen(dir).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    // A root is its own DirName, so without this a missing drive would loop forever.
    if (DirName(dir) == dir) break;
  }
  return false;
}

// Takes the code as an argument because the lookups in fileOnPath can overwrite the thread's last
// error.
errors::Error openError(const std::string& path, DWORD code) {
  if (code == ERROR_PATH_NOT_FOUND && fileOnPath(path)) return errors::FromErrno("open " + path, ENOTDIR);
  return fileError("open " + path, code);
}

// Owns the handle and closes it at the end of the scope, so error paths can simply return.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h);
  }
  bool valid() const { return h != INVALID_HANDLE_VALUE; }
};

// Backup semantics let a directory be opened too, which is how ReadRegularFile can answer EISDIR.
// The share flags let others write, rename or delete the file while it is being read.
HANDLE openForReading(const std::string& path) {
  return ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// max_bytes counts only when limited is set. Exactly max_bytes is accepted; the check follows the
// append, so content can pass the limit by up to one buffer before the call fails.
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
    // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return errors::Fail(fileError("write " + path, ::GetLastError()));
    data.remove_prefix(n);
  }
  return {};
}

}  // namespace

errors::Result<std::string> ReadFile(const std::string& path) {
  Handle f(openForReading(path));
  if (!f.valid()) return errors::Fail(openError(path, ::GetLastError()));
  return readAll(f.h, path, 0, false);
}

// Type and size are asked of the open handle, not the path, so they describe the very file that is
// then read, even if the path is replaced meanwhile.
errors::Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  Handle f(openForReading(path));
  if (!f.valid()) return errors::Fail(openError(path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(f.h, &info)) return errors::Fail(fileError("stat " + path, ::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return errors::Fail(errors::FromErrno("read " + path, EISDIR));
  }
  if (::GetFileType(f.h) != FILE_TYPE_DISK) return errors::Fail(errors::Error::New(path + ": not a regular file"));
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) {
    return errors::Fail(errors::Error::New(path + ": larger than " + std::to_string(max_bytes) + " bytes"));
  }
  // The limit is applied again while reading, since the file may have grown after its size was
  // taken.
  return readAll(f.h, path, max_bytes, true);
}

bool IsNotExist(const errors::Error& err) {
  auto* sys = errors::As<errors::SystemError>(err);
  return sys != nullptr && sys->code() == ENOENT;
}

// The mode is ignored. Recursion ends at an existing directory, at "." or at a root, whose parent
// is itself.
errors::Status MkdirAll(const std::string& path, FileMode) {
  DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return errors::Fail(errors::FromErrno("mkdir " + path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != ".") {
    if (auto made = MkdirAll(parent, 0); !made) return made;
  }
  // A directory made by someone else since the attribute check counts as success.
  if (!::CreateDirectoryW(Widen(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return errors::Fail(fileError("mkdir " + path, ::GetLastError()));
  }
  return {};
}

errors::Status WriteFileSynced(const std::string& path, std::string_view data, FileMode) {
  // Share mode 0 keeps others from opening the file until the handle closes; CREATE_ALWAYS empties
  // an existing one.
  Handle f(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return errors::Fail(fileError("open " + path, ::GetLastError()));
  if (auto written = writeAll(f.h, path, data); !written) return written;
  if (!::FlushFileBuffers(f.h)) return errors::Fail(fileError("sync " + path, ::GetLastError()));
  return {};
}

// Writes and flushes the data beside the target, then moves it over. A failure before the move
// leaves path as it was; a leftover ".tmp" is deleted by the next call.
errors::Status ReplaceFile(const std::string& path, std::string_view data, FileMode) {
  std::string tmp = path + ".tmp";
  std::wstring wide_tmp = Widen(tmp);
  ::DeleteFileW(wide_tmp.c_str());  // a stale file is not reused; what stays makes CREATE_NEW fail
  {
    Handle f(::CreateFileW(wide_tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return errors::Fail(fileError("open " + tmp, ::GetLastError()));
    if (auto written = writeAll(f.h, tmp, data); !written) return written;
    if (!::FlushFileBuffers(f.h)) return errors::Fail(fileError("sync " + tmp, ::GetLastError()));
  }
  // The block above has closed the handle by now; while open without delete sharing, it would make
  // the move fail. Write-through holds the return until the move is on disk.
  if (!::MoveFileExW(wide_tmp.c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return errors::Fail(fileError("rename " + tmp + " " + path, ::GetLastError()));
  }
  return {};
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of("/\\", slash);
  if (end == std::string::npos) return path.substr(0, 1);
  // Keeps the separator, since "C:" alone means the current directory on that drive: "C:\x" has
  // end 1 and gives "C:\".
  if (end == 1 && path[1] == ':') return path.substr(0, 3);  // "C:\"
  return path.substr(0, end + 1);
}

}  // namespace platform
