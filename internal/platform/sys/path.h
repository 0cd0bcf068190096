// Paths as texts: the separator, cleaning, joining, the directory part.
// Nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// The system's path separator.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The shortest lexically equal path: repeated separators and "." elements
// removed, ".." resolved against the element before it. "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins path elements with the separator and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// The directory part of path, "." when it has none. On Windows a volume's
// root (C:\ or \\server\share\) is its own directory part.
std::string DirName(const std::string& path);

}  // namespace platform
