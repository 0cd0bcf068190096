// Files: whole-file reads and writes, directories, renames.
#pragma once

#include <string>

#include "errors/error.h"

namespace platform {

// Permission bits of a new file or directory (0600, 0700). Windows has none:
// access there comes from the folder's access list.
using FileMode = unsigned;

// The whole content of path. Errors read "open PATH: reason" or "read PATH: reason".
errors::Result<std::string> ReadFile(const std::string& path);

// The whole content of the regular file at path, at most max_bytes of it.
// Never blocks on a FIFO or device: anything but a regular file fails
// ("PATH: not a regular file"; a directory: "read PATH: is a directory"), and
// so does a longer file ("PATH: larger than N bytes").
errors::Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// True when err says that the file, or a directory on its path, does not
// exist. A regular file where a directory should be is another failure.
bool IsNotExist(const errors::Error& err);

// Creates path and every missing parent with mode; existing ones are left alone.
errors::Status MkdirAll(const std::string& path, FileMode mode);

// Creates or truncates path (a new file gets mode), writes data and flushes it
// to disk before returning.
errors::Status WriteFileSynced(const std::string& path, std::string_view data, FileMode mode);

// Replaces the file at path whole, through its sibling path + ".tmp": whatever
// is there is removed, a new file is made with mode (never through a symbolic
// link), written, flushed to disk and renamed over path, and the directory is
// flushed so that the rename survives a power loss. After a crash path holds
// the old content or the new, never a mix. Errors name the step: "open ...",
// "write ...", "sync ...", "rename ...".
errors::Status ReplaceFile(const std::string& path, std::string_view data, FileMode mode);

}  // namespace platform
