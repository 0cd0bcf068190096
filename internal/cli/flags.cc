/*
 * Registers options in a map and fills in their values in one left-to-right pass over the
 * arguments. Options must be registered before Parse, which rejects an unknown name. Values are
 * stored as they are met, so an error further along leaves the earlier ones changed. Usage reads
 * the same map but shows defaults, not parsed values.
 */
#include "cli/flags.h"

#include "logging/format.h"

namespace cli {

void FlagSet::String(const std::string& name, const std::string& default_value, const std::string& help) {
  flags_[name] = Flag{false, default_value, default_value, help};
}

void FlagSet::Bool(const std::string& name, const std::string& help) {
  flags_[name] = Flag{true, "false", "false", help};
}

// The result tells whether text is a known spelling, not what it means; on failure value is left
// untouched.
bool ParseBool(const std::string& text, bool& value) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return value = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return value = false, true;
  }
  return false;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "", "-" and non-options end the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {Outcome::kError, "bad flag syntax: " + arg};
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first "=" splits: "-a=b=c" gives name "a" and value "b=c", and "-a=" an explicit
    // empty value.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return {Outcome::kHelp, ""};
      return {Outcome::kError, "flag provided but not defined: -" + name};
    }
    Flag& flag = it->second;
    if (flag.boolean) {
      // A bare boolean is true and never takes the next argument: in "-v false" the word "false"
      // ends the options.
      bool b = true;
      if (has_value && !ParseBool(value, b)) {
        return {Outcome::kError, "invalid boolean value " + logging::Quote(value) + " for -" + name + ": parse error"};
      }
      flag.value = b ? "true" : "false";
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return {Outcome::kError, "flag needs an argument: -" + name};
      value = args[i++];  // whatever it is, even another option
    }
    flag.value = value;
  }
  return {Outcome::kParsed, ""};
}

std::string FlagSet::Usage(const std::string& program) const {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.boolean) out += " string";
    out += "\n    \t" + flag.help;
    if (!flag.boolean && !flag.default_value.empty()) out += " (default " + logging::Quote(flag.default_value) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace cli
