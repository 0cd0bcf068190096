// The program as the user meets it: options, checks, the client under the
// stop context, and the exit status.
#pragma once

#include <string>
#include <vector>

namespace frontend {

// Runs the program with argv (the program name first) and returns the exit
// status: 0 clean end, 1 an error (one line on standard error), 2 a command
// line the parser rejects.
int Main(const std::vector<std::string>& argv);

// The token file path derived from the server text inside config_dir.
std::string DerivedTokenFile(const std::string& config_dir, const std::string& server);

}  // namespace frontend
