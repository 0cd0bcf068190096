/*
 * Keeps the agents' names and token hashes in a text file. DecodeAgents and EncodeAgents translate
 * between that text and a map keyed by hash. AddAgent and RemoveAgent read the whole file, change
 * the map and write everything back, so a file with one bad line is refused and left as it was.
 * Only the header and the entries are written, so other comment lines do not outlive a change.
 */
#include "relay/agents_file.h"

#include <set>

#include "platform/sys/files.h"
#include "relay/ids.h"
#include "relay/tunnel_state.h"

namespace relay {
namespace {

// 16 * 1,048,576 = 16,777,216 bytes.
constexpr size_t kMaxAgentsBytes = 16 << 20;
// Must open with '#' and end in a newline, or DecodeAgents would take it for an agent's line.
constexpr std::string_view kHeader = "# korvale-relay agents: NAME SHA-256 of its token\n";

// Leaving out the space keeps the name apart from the hash, and leaving out '#' keeps an agent's
// line from being skipped as a comment.
bool validName(std::string_view name) {
  return !name.empty() && name.size() <= 64 &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
             std::string_view::npos;
}

// 32 bytes of SHA-256 as hex digits. Upper case is refused because hashes are compared as text, so
// each needs a single spelling.
bool validHash(std::string_view hash) {
  return hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The file's agents, or none when it does not exist yet.
errors::Result<Agents> loadOrNone(const std::string& path) {
  auto text = platform::ReadRegularFile(path, kMaxAgentsBytes);
  // Only a missing file counts as empty. Any other read error must fail, or the next save would
  // replace agents that could not be read.
  if (!text && platform::IsNotExist(text.error())) return Agents{};
  if (!text) return errors::Fail(text.error());
  auto agents = DecodeAgents(*text);
  if (!agents) return errors::Fail(errors::Wrap(path, agents.error()));
  return agents;
}

// Only hashes: anyone may read it, as the relay's own user must.
errors::Status save(const std::string& path, const Agents& agents) {
  return platform::ReplaceFile(path, EncodeAgents(agents), 0644);
}

}  // namespace

errors::Result<Agents> DecodeAgents(std::string_view text) {
  Agents agents;
  std::set<std::string> names;
  size_t line_number = 0;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline uses up the rest, which ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t space = line.find(' ');
    std::string_view name = line.substr(0, space);
    // Everything after the first space is the hash, so a second space or a trailing word makes it
    // invalid.
    std::string_view hash = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    auto bad = [&](const std::string& why) {
      return errors::Fail(errors::Error::New("line " + std::to_string(line_number) + ": " + why));
    };
    if (!validName(name) || !validHash(hash)) return bad("not \"NAME HASH\"");
    // The map is keyed by hash and would not notice one name with two hashes, hence the separate
    // set.
    if (!names.insert(std::string(name)).second) return bad("agent " + std::string(name) + " named twice");
    if (!agents.emplace(hash, name).second) return bad("a token given twice");
  }
  return agents;
}

// Turns the map round so that lines come out sorted by name, not by hash. Two hashes under one
// name would leave only one of them; DecodeAgents and AddAgent refuse such a pair.
std::string EncodeAgents(const Agents& agents) {
  std::map<std::string, std::string> by_name;
  for (const auto& [hash, name] : agents) by_name[name] = hash;
  std::string out(kHeader);
  for (const auto& [name, hash] : by_name) out.append(name).append(" ").append(hash).append("\n");
  return out;
}

// Unlike loadOrNone, treats a missing file as an error.
errors::Result<Agents> LoadAgents(const std::string& path) {
  auto text = platform::ReadRegularFile(path, kMaxAgentsBytes);
  if (!text) return errors::Fail(errors::Wrap("agents file", text.error()));
  auto agents = DecodeAgents(*text);
  if (!agents) return errors::Fail(errors::Wrap("agents file " + path, agents.error()));
  return agents;
}

errors::Result<std::string> AddAgent(const std::string& path, const std::string& name) {
  if (!validName(name)) {
    return errors::Fail(errors::Error::New("invalid agent name \"" + name + "\": want 1-64 of A-Z a-z 0-9 . _ -"));
  }
  auto agents = loadOrNone(path);
  if (!agents) return errors::Fail(agents.error());
  for (const auto& [hash, existing] : *agents) {
    if (existing == name) return errors::Fail(errors::Error::New("agent " + name + " is there already"));
  }
  std::string token = RandomHex(16);  // 128 bits, as the tokens the relay hands out
  (*agents)[HashToken(token)] = name;
  // The token is handed out only once its hash is saved.
  if (auto saved = save(path, *agents); !saved) return errors::Fail(saved.error());
  return token;
}

errors::Status RemoveAgent(const std::string& path, const std::string& name) {
  auto agents = loadOrNone(path);
  if (!agents) return errors::Fail(agents.error());
  // A missing file loads as an empty map, so it ends here as well, and no file is made.
  if (std::erase_if(*agents, [&](const auto& entry) { return entry.second == name; }) == 0) {
    return errors::Fail(errors::Error::New("no agent named " + name));
  }
  return save(path, *agents);
}

}  // namespace relay
