// The tunnel-online report: what the person running the agent reads on each
// welcome. Runs on the session's thread; writes standard output only.
#pragma once

#include <string>

#include "protocol/message.h"

namespace frontend {

// The one or two lines for a welcome; `local` and `requested_name` are the
// option texts as typed.
std::string OnlineReport(const protocol::Message& welcome, const std::string& local, const std::string& requested_name);

}  // namespace frontend
