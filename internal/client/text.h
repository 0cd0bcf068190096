// Text helpers of the client.
#pragma once

#include <string>
#include <string_view>

namespace client {

// s without leading and trailing Unicode white space (space, tab, CR, LF,
// VT, FF, NEL, no-break space and the other Unicode spaces).
std::string TrimSpace(std::string_view s);

}  // namespace client
