/*
 * Sorts the arguments into command words and the agents file, checks their shape, then adds,
 * removes or lists entries through the relay's agents functions. What a script would read, a new
 * token or the sorted names, goes to descriptor 1, while guidance and errors go to descriptor 2.
 * The exit status is 0 on success, 1 when the agents file cannot be read or changed, and 2 for a
 * malformed command. Nothing here tells a running relay about the change.
 */
#include "agent_command.h"

#include <algorithm>

#include "logging/logger.h"
#include "platform/sys/output.h"
#include "relay/agents_file.h"

namespace {

constexpr const char* kUsage =
    "Usage: korvale-relay agent add NAME --agents FILE\n"
    "       korvale-relay agent remove NAME --agents FILE\n"
    "       korvale-relay agent list --agents FILE\n"
    "A relay started with --agents FILE takes only these agents; SIGHUP (systemctl reload\n"
    "korvale-relay) makes a running one read the file again.\n";

void say(const std::string& text) { platform::WriteAll(2, text); }

int fail(const std::string& why) {
  say(logging::PriorityPrefixFor(2, logging::kError) + "korvale-relay: " + why + "\n");
  return 1;
}

int add(const std::string& file, const std::string& name) {
  auto token = relay::AddAgent(file, name);
  if (!token) return fail(token.error().Text());
  // The token alone on standard output, for a script; how to use it beside.
  platform::WriteAll(1, *token + "\n");
  say("korvale-relay: agent " + name + " added to " + file +
      "; only its token's hash is kept, so this is the one time it is shown.\n"
      "A running relay takes it at its next SIGHUP (systemctl reload korvale-relay).\n"
      "The agent reads it from its token file, one line with the token, for example:\n"
      "  printf '%s\\n' TOKEN > ~/.config/korvale-tunnel/token-relay.example.org_7000\n"
      "(the default file for -server relay.example.org:7000; or any file given with -token-file).\n");
  return 0;
}

}  // namespace

int RunAgentCommand(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  std::string file;
  for (size_t i = 0; i < args.size(); ++i) {
    // The option may stand before or after the words, and the last one given wins. Without a value
    // after it, it counts as a plain word: "list --agents" leaves file empty and ends in the usage
    // text.
    if ((args[i] == "--agents" || args[i] == "-agents") && i + 1 < args.size()) {
      file = args[++i];
    } else if (args[i].starts_with("--agents=")) {
      file = args[i].substr(9);
    } else {
      words.push_back(args[i]);
    }
  }
  // Reading words[1] further down relies on this check, which lets add and remove through only
  // with exactly two words.
  bool well_formed = !file.empty() && !words.empty() &&
                     ((words[0] == "list" && words.size() == 1) ||
                      ((words[0] == "add" || words[0] == "remove") && words.size() == 2));
  if (!well_formed) {
    say(kUsage);
    return 2;
  }
  if (words[0] == "add") return add(file, words[1]);
  if (words[0] == "remove") {
    if (auto removed = relay::RemoveAgent(file, words[1]); !removed) return fail(removed.error().Text());
    say("korvale-relay: agent " + words[1] + " removed from " + file + "\n");
    return 0;
  }
  auto agents = relay::LoadAgents(file);
  if (!agents) return fail(agents.error().Text());
  // The entries pair a hash with a name, so sorting gives a listing whose order does not depend on
  // the hashes.
  std::vector<std::string> names;
  for (const auto& [hash, name] : *agents) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += name + "\n";
  platform::WriteAll(1, out);
  return 0;
}
