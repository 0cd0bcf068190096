/*
 * Wraps POSIX file calls so that a failure comes back as an error built from errno and labelled
 * with the operation and path. ReadFile and WriteFileSynced loop over partial transfers on a
 * descriptor that closes itself on early returns. MkdirAll climbs with DirName towards an existing
 * ancestor, then creates directories on the way back down. No state is kept between calls.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fd.h"

namespace platform {

errors::Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errors::Fail(errors::FromErrno("open " + path, errno));
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      // A signal came before any byte was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      return errors::Fail(errors::FromErrno("read " + path, errno));
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

bool IsNotExist(const errors::Error& err) {
  auto* sys = errors::As<errors::SystemError>(err);
  return sys != nullptr && sys->code() == ENOENT;
}

errors::Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(errors::FromErrno("mkdir " + path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  // EEXIST passes: another process may have made it since the stat, and for "a/b/" the recursion
  // has just made "a/b".
  if (::mkdir(path.c_str(), mode) < 0 && errno != EEXIST) {
    return errors::Fail(errors::FromErrno("mkdir " + path, errno));
  }
  return {};
}

errors::Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return errors::Fail(errors::FromErrno("open " + path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::FromErrno("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) < 0) return errors::Fail(errors::FromErrno("sync " + path, errno));
  // release gives up ownership first, so the destructor does not close the descriptor again and
  // close's own failure can be reported.
  if (::close(fd.release()) < 0) return errors::Fail(errors::FromErrno("close " + path, errno));
  return {};
}

errors::Status Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) < 0) {
    return errors::Fail(errors::FromErrno("rename " + from + " " + to, errno));
  }
  return {};
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Skips a run of slashes, so "a//b" gives "a". When only slashes come before the name, as in
  // "/a", the answer is the root.
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

}  // namespace platform
