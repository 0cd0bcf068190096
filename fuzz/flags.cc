// The option parser with the agent's options, over a command line made by
// splitting the input on NUL bytes (the first piece is the program name).
// Whatever it accepts must be given back by the other spellings of the same
// options, and the usage text shows the defaults, not the parsed values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/flags.h"

namespace {

struct Option {
  const char* name;
  bool boolean;
  const char* default_value;
};
// As the agent defines them.
constexpr Option kOptions[] = {
    {"server", false, "relay.korvale.net:7000"},
    {"local", false, "127.0.0.1:25565"},
    {"name", false, ""},
    {"display-name", false, ""},
    {"token-file", false, ""},
    {"tls", true, ""},
    {"tls-ca", false, ""},
    {"tls-server-name", false, ""},
    {"log-level", false, "info"},
    {"version", true, ""},
};

cli::FlagSet define() {
  cli::FlagSet flags;
  for (const Option& o : kOptions) {
    if (o.boolean) {
      flags.Bool(o.name, std::string("help for ") + o.name);
    } else {
      flags.String(o.name, o.default_value, std::string("help for ") + o.name);
    }
  }
  return flags;
}

std::vector<std::string> splitOnNul(std::string_view input) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t nul = input.find('\0', start);
    parts.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) return parts;
    start = nul + 1;
  }
}

void checkUsage(const std::string& usage, const std::string& program) {
  fuzz::Check(usage.starts_with("Usage of " + program + ":\n"), "usage heading");
  fuzz::Check(usage.ends_with("\n"), "usage without final LF");
  for (const Option& o : kOptions) {
    fuzz::Check(usage.find("\n  -" + std::string(o.name) + (o.boolean ? "\n" : " string\n")) != std::string::npos,
                "an option missing from the usage");
  }
}

// Gives every parsed value back in the other spellings: "--name=true|false"
// for booleans and "-name" "value" for texts.
void checkRespelled(const cli::FlagSet& parsed) {
  std::vector<std::string> args;
  for (const Option& o : kOptions) {
    if (o.boolean) {
      args.push_back(std::string("--") + o.name + "=" + (parsed.IsTrue(o.name) ? "true" : "false"));
    } else {
      args.push_back(std::string("-") + o.name);
      args.push_back(parsed.Text(o.name));
    }
  }
  cli::FlagSet again = define();
  fuzz::Check(again.Parse(args).outcome == cli::FlagSet::Outcome::kParsed, "respelled options rejected");
  for (const Option& o : kOptions) {
    fuzz::Check(again.Text(o.name) == parsed.Text(o.name), "a respelled option reads differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv = splitOnNul(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string program = argv[0];
  cli::FlagSet flags = define();
  const std::string usage = flags.Usage(program);
  checkUsage(usage, program);

  auto result = flags.Parse(std::vector<std::string>(argv.begin() + 1, argv.end()));
  fuzz::Check(flags.Usage(program) == usage, "parsing changed the usage text");
  switch (result.outcome) {
    case cli::FlagSet::Outcome::kError: fuzz::Check(!result.message.empty(), "an error without a message"); break;
    case cli::FlagSet::Outcome::kHelp: break;
    case cli::FlagSet::Outcome::kParsed:
      for (const Option& o : kOptions) {
        const std::string& v = flags.Text(o.name);
        if (o.boolean) fuzz::Check(v == "true" || v == "false", "a boolean option holds another text");
        if (argv.size() == 1) fuzz::Check(v == (o.boolean ? "false" : o.default_value), "a default changed");
      }
      checkRespelled(flags);
      break;
  }
  return 0;
}
