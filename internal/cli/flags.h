// FlagSet: the command-line option parser. Options are text or boolean, given
// with one or two dashes; "--", a lone "-", an empty argument or the first
// argument that is not an option ends them. The last value of a repeated option
// wins; "h" and "help" ask for the usage text.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cli {

class FlagSet {
 public:
  void String(const std::string& name, const std::string& default_value, const std::string& help);
  void Bool(const std::string& name, const std::string& help);

  enum class Outcome { kParsed, kHelp, kError };
  struct Result {
    Outcome outcome;
    std::string message;  // for kError: the one-line reason
  };
  // Parses the arguments after the program name.
  Result Parse(const std::vector<std::string>& args);

  // "Usage of PROGRAM:" and two lines for each option, in name order.
  std::string Usage(const std::string& program) const;

  const std::string& Text(const std::string& name) const { return flags_.at(name).value; }
  bool IsTrue(const std::string& name) const { return flags_.at(name).value == "true"; }

 private:
  struct Flag {
    bool boolean = false;
    std::string value;
    std::string default_value;
    std::string help;
  };
  std::map<std::string, Flag> flags_;  // ordered by name, as the usage lists them
};

// Go-style boolean spellings: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBool(const std::string& text, bool& value);

}  // namespace cli
