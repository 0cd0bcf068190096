// Files: whole-file reads and writes, directories, renames.
#pragma once

#include <sys/types.h>

#include <string>

#include "errors/error.h"

namespace platform {

// The whole content of path. Errors read "open PATH: reason" or "read PATH: reason".
errors::Result<std::string> ReadFile(const std::string& path);

// True when err says that the file, or a directory on its path, does not
// exist. A regular file where a directory should be is another failure.
bool IsNotExist(const errors::Error& err);

// Creates path and every missing parent with mode; existing ones are left alone.
errors::Status MkdirAll(const std::string& path, mode_t mode);

// Creates or truncates path (a new file gets mode), writes data and flushes it
// to disk before returning.
errors::Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode);

// Renames from over to, replacing any file there.
errors::Status Rename(const std::string& from, const std::string& to);

// The directory part of path, "." when it has none.
std::string DirName(const std::string& path);

}  // namespace platform
