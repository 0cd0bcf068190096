// Writing text to a descriptor of the process (standard output, standard
// error) with nothing buffered in between.
#pragma once

#include <string_view>

namespace platform {

// Writes all of text to fd, one write(2) when the descriptor takes it. A
// failed write is ignored: there is nowhere left to report it.
void WriteAll(int fd, std::string_view text);

}  // namespace platform
