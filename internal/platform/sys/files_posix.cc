#include "platform/sys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/sys/fd.h"
#include "platform/sys/path.h"

namespace platform {

namespace {

errors::Status writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::FromErrno("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errors::Error tooLarge(const std::string& path, size_t max_bytes) {
  return errors::Error::New(path + ": larger than " + std::to_string(max_bytes) + " bytes");
}

// Everything fd holds, failing once it passes max_bytes (the file may grow
// while we read).
errors::Result<std::string> readAll(int fd, const std::string& path, size_t max_bytes) {
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::FromErrno("read " + path, errno));
    }
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > max_bytes) return errors::Fail(tooLarge(path, max_bytes));
  }
}

}  // namespace

errors::Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errors::Fail(errors::FromErrno("open " + path, errno));
  return readAll(fd.get(), path, SIZE_MAX);
}

errors::Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return errors::Fail(errors::FromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return errors::Fail(errors::FromErrno("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return errors::Fail(errors::FromErrno("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::Error::New(path + ": not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return errors::Fail(tooLarge(path, max_bytes));
  return readAll(fd.get(), path, max_bytes);
}

bool IsNotExist(const errors::Error& err) {
  auto* sys = errors::As<errors::SystemError>(err);
  return sys != nullptr && sys->code() == ENOENT;
}

errors::Status MkdirAll(const std::string& path, FileMode mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(errors::FromErrno("mkdir " + path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) < 0 && errno != EEXIST) {
    return errors::Fail(errors::FromErrno("mkdir " + path, errno));
  }
  return {};
}

errors::Status WriteFileSynced(const std::string& path, std::string_view data, FileMode mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return errors::Fail(errors::FromErrno("open " + path, errno));
  if (auto written = writeAll(fd.get(), path, data); !written) return written;
  if (::fsync(fd.get()) < 0) return errors::Fail(errors::FromErrno("sync " + path, errno));
  if (::close(fd.release()) < 0) return errors::Fail(errors::FromErrno("close " + path, errno));
  return {};
}

errors::Status ReplaceFile(const std::string& path, std::string_view data, FileMode mode) {
  std::string tmp = path + ".tmp";
  // A stale file (or a link planted there) is not reused: its mode or target
  // would become ours. What cannot be removed makes the exclusive open fail.
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return errors::Fail(errors::FromErrno("open " + tmp, errno));
  if (::fchmod(fd.get(), mode) < 0) return errors::Fail(errors::FromErrno("chmod " + tmp, errno));  // past the umask
  if (auto written = writeAll(fd.get(), tmp, data); !written) return written;
  if (::fsync(fd.get()) < 0) return errors::Fail(errors::FromErrno("sync " + tmp, errno));
  if (::close(fd.release()) < 0) return errors::Fail(errors::FromErrno("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    return errors::Fail(errors::FromErrno("rename " + tmp + " " + path, errno));
  }
  std::string dir = DirName(path);
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Some file systems cannot sync a directory (EINVAL): the rename stands.
  if (dir_fd.valid() && ::fsync(dir_fd.get()) < 0 && errno != EINVAL) {
    return errors::Fail(errors::FromErrno("sync " + dir, errno));
  }
  return {};
}

}  // namespace platform
