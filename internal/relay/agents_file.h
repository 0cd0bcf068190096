// The agents a closed relay takes: a text file of one agent a line, its
// name and its token's SHA-256 (the token itself is given to the agent's
// owner once, when the agent is added, and kept nowhere here):
//   # korvale-relay agents: NAME SHA-256 of its token
//   alice 3f2a...c9
// Blank lines and lines opening with '#' are skipped. Names are 1 to 64 of
// A-Z, a-z, 0-9, '.', '_' and '-'.
#pragma once

#include <map>
#include <string>

#include "errors/error.h"

namespace relay {

// Token hash to agent name.
using Agents = std::map<std::string, std::string>;

errors::Result<Agents> LoadAgents(const std::string& path);

// Adds an agent named name with a new token, which it returns; the file is
// made when it is missing and replaced whole. Fails on a name in use.
errors::Result<std::string> AddAgent(const std::string& path, const std::string& name);
// Takes the agent named name out; fails when there is none.
errors::Status RemoveAgent(const std::string& path, const std::string& name);

std::string EncodeAgents(const Agents& agents);
errors::Result<Agents> DecodeAgents(std::string_view text);

}  // namespace relay
