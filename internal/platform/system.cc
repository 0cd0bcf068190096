/*
 * Tidies paths as text alone, without asking the file system, and tells errors of exhausted
 * resources from others. JoinPath only strings its parts together and leaves the cleaning to
 * CleanPath, which splits a path and rebuilds it.
 */
#include "platform/system.h"

#include <cerrno>
#include <vector>

namespace platform {
namespace {

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// A drive prefix such as "C:" on Windows; empty elsewhere.
std::string_view volumeOf(std::string_view path) {
#ifdef _WIN32
  // Setting bit 0x20 folds the case: 'C' (0x43) becomes 'c' (0x63), so one range check covers
  // both.
  if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) return path.substr(0, 2);
#endif
  (void)path;
  return {};
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string volume(volumeOf(path));  // "C:" on Windows, else nothing
  path.remove_prefix(volume.size());
  bool rooted = !path.empty() && isSeparator(path.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = i;
    while (slash < path.size() && !isSeparator(path[slash])) ++slash;
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it unless that is itself a kept "..". So "a/../../b" gives
      // "../b", while "/a/../../b" gives "/b", since nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume + (rooted ? std::string(1, kPathSeparator) : "");
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += kPathSeparator;
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // The separator goes only between parts, because a leading one would make a relative path
    // rooted.
    if (!joined.empty()) joined += kPathSeparator;
    joined += part;
  }
  return CleanPath(joined);
}

bool IsOutOfResources(const errors::Error& err) {
  const auto* sys = errors::As<errors::SystemError>(err);
  if (sys == nullptr) return false;
  switch (sys->code()) {
    case EMFILE: case ENFILE: case ENOMEM: case ENOBUFS: case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace platform
