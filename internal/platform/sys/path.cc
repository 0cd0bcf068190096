#include "platform/sys/path.h"

#include <algorithm>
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

#ifdef _WIN32
bool isDrive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && (s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z';
}

// The end of the path component that starts at from.
size_t componentEnd(std::string_view path, size_t from) {
  while (from < path.size() && !isSeparator(path[from])) ++from;
  return from;
}
#endif

// What a path's root stands on, kept whole by cleaning; empty elsewhere than
// on Windows. There: a drive ("C:"), a share ("\\server\share"), or a
// prefixed path's device ("\\?\C:", "\\?\UNC\server\share", "\\.\pipe").
std::string_view volumeOf(std::string_view path) {
#ifdef _WIN32
  if (isDrive(path)) return path.substr(0, 2);
  if (path.size() < 3 || !isSeparator(path[0]) || !isSeparator(path[1])) return {};
  if ((path[2] == '?' || path[2] == '.') && path.size() >= 4 && isSeparator(path[3])) {
    std::string_view rest = path.substr(4);
    if (isDrive(rest)) return path.substr(0, 6);
    size_t end = componentEnd(path, 4);
    if (path.substr(4, end - 4) == "UNC" && end < path.size()) {  // \\?\UNC\server\share
      end = componentEnd(path, componentEnd(path, end + 1) + 1);
    }
    return path.substr(0, std::min(end, path.size()));
  }
  // \\server\share
  size_t server_end = componentEnd(path, 2);
  if (server_end == 2 || server_end == path.size()) return {};
  return path.substr(0, componentEnd(path, server_end + 1));
#else
  (void)path;
  return {};
#endif
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string volume(volumeOf(path));
  path.remove_prefix(volume.size());
  for (char& c : volume) {
    if (isSeparator(c)) c = kPathSeparator;
  }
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
    if (!joined.empty()) joined += kPathSeparator;
    joined += part;
  }
  return CleanPath(joined);
}

#ifdef _WIN32
// Never cuts into the volume: the parent of "\\server\share\x" is the
// share's root "\\server\share\", and a root is its own parent.
std::string DirName(const std::string& path) {
  size_t volume = volumeOf(path).size();
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos || slash < volume) return volume > 0 ? path.substr(0, volume) : ".";
  size_t end = path.find_last_not_of("/\\", slash);
  if (end == std::string::npos || end < volume) return path.substr(0, volume + 1);  // the root: "C:\", "\\s\share\"
  return path.substr(0, end + 1);
}
#else
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}
#endif

}  // namespace platform
