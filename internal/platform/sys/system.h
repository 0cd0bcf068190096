// What the process learns from the operating system: the user's
// configuration directory, the host name, the command line, the open-file limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "errors/error.h"

namespace platform {

// $XDG_CONFIG_HOME (absolute), else $HOME/.config.
errors::Result<std::string> UserConfigDir();

// The machine's host name.
errors::Result<std::string> HostName();

// The program's arguments as UTF-8 texts, the program name first (on
// Windows read from the UTF-16 command line, whatever the code page).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Opens /dev/null on standard input, output and error where they are closed,
// so that none of the program's own descriptors takes those numbers and
// receives what is meant for them. First thing in main.
void EnsureStandardDescriptors();

// Raises the soft limit on open files to the hard limit; every player costs
// several descriptors. Failures are ignored.
void RaiseOpenFileLimit();

// The soft limit on open files; UINT64_MAX when there is none.
uint64_t OpenFileLimit();

// Descriptors below the open-file limit kept for everything that is not a
// player's: the control connection, the logger, the token file, name
// lookups, the set-up workers' dials and the loops. Players are counted
// against the rest, and a data path's pipes are made only while these stay free.
inline constexpr uint64_t kReservedDescriptors = 64;

// True when err is the system running out of something of our own
// (descriptors, memory, threads), not a peer ending or failing.
bool IsOutOfResources(const errors::Error& err);

}  // namespace platform
