// korvale-relay agent add|remove|list: the agents of a closed relay.
#pragma once

#include <string>
#include <vector>

// Runs the sub-command in args (after "agent"); the exit status.
int RunAgentCommand(const std::vector<std::string>& args);
