/*
 * Answers from the environment, gethostname and the open-file limit, and fills closed standard
 * descriptors. The functions share no state of their own, but descriptors 0 to 2 must be filled
 * before anything else opens a file.
 */
#include "platform/sys/system.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace platform {

errors::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty variable counts as unset and falls through to HOME; a relative one is an error, not a
  // fallback.
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return errors::Fail(errors::Error::New("path in $XDG_CONFIG_HOME is relative"));
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return errors::Fail(errors::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return std::string(home) + "/.config";
}

errors::Result<std::string> HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so the name is terminated even when it fills the buffer.
  if (::gethostname(name, sizeof name - 1) < 0) return errors::Fail(errors::FromErrno("gethostname", errno));
  return std::string(name);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: fd itself, as the lower ones are open by now.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  // Going up to the hard limit needs no privilege.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

uint64_t OpenFileLimit() {
  rlimit limit{};
  // A limit that cannot be read counts as none.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return limit.rlim_cur;
}

}  // namespace platform
