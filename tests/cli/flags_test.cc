/*
 * Runs argument lists through a small sample option set and compares the outcome, the message and
 * the stored values with a table, then checks the usage text once. Each case parses into a fresh
 * set, so no value carries over from one case to the next.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace {

using cli::FlagSet;

// Covers the three kinds the tests need: text with a default, text without one, and a switch.
FlagSet sample() {
  FlagSet f;
  f.String("server", "relay:7000", "relay address host:port");
  f.String("name", "", "hostname to request");
  f.Bool("tls", "connect with TLS");
  return f;
}

TEST(FlagSet, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
    // These defaults match sample(), so a row can stop after the last value its arguments change.
    std::string server = "relay:7000", name = "";
    bool tls = false;
  };
  using O = FlagSet::Outcome;
  const std::vector<Case> cases = {
      {{}, O::kParsed, ""},
      {{"-server", "a:1"}, O::kParsed, "", "a:1"},
      {{"--server=a:1"}, O::kParsed, "", "a:1"},
      {{"-server=a:1", "-server", "b:2"}, O::kParsed, "", "b:2"},
      {{"-server="}, O::kParsed, "", ""},
      {{"-server", "-tls"}, O::kParsed, "", "-tls"},  // a text option takes the next argument, whatever it is
      {{"-name", "-tls"}, O::kParsed, "", "relay:7000", "-tls"},
      {{"-tls"}, O::kParsed, "", "relay:7000", "", true},
      {{"-tls", "false", "-name", "x"}, O::kParsed, "", "relay:7000", "", true},  // "false" ends the options
      {{"-tls=false"}, O::kParsed, "", "relay:7000", "", false},
      {{"--tls=T", "-tls=0", "-tls=True"}, O::kParsed, "", "relay:7000", "", true},
      {{"--", "-tls"}, O::kParsed, ""},
      {{"-", "-tls"}, O::kParsed, ""},
      {{"", "-tls"}, O::kParsed, ""},
      {{"word", "-tls"}, O::kParsed, ""},
      {{"-name=a=b"}, O::kParsed, "", "relay:7000", "a=b"},
      {{"-tls=no"}, O::kError, "invalid boolean value \"no\" for -tls: parse error"},
      {{"-tls="}, O::kError, "invalid boolean value \"\" for -tls: parse error"},
      {{"-server"}, O::kError, "flag needs an argument: -server"},
      {{"-bogus"}, O::kError, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, O::kError, "flag provided but not defined: -bogus"},
      {{"---server"}, O::kError, "bad flag syntax: ---server"},
      {{"-=x"}, O::kError, "bad flag syntax: -=x"},
      {{"-h"}, O::kHelp, ""},
      {{"--help=yes"}, O::kHelp, ""},
      {{"-tls", "-help", "-bogus"}, O::kHelp, ""},
  };
  for (const Case& c : cases) {
    // Brackets keep an empty argument visible, as in [] [-tls].
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    FlagSet f = sample();
    auto r = f.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    // Values count only after kParsed. The row -tls -help -bogus expects kHelp and leaves tls at
    // false in the table, though -tls came first.
    if (c.outcome == O::kParsed) {
      EXPECT_EQ(f.Text("server"), c.server);
      EXPECT_EQ(f.Text("name"), c.name);
      EXPECT_EQ(f.IsTrue("tls"), c.tls);
    }
  }
}

TEST(FlagSet, UsageListsOptionsInNameOrder) {
  // The options were added as server, name, tls and are listed as name, server, tls; the empty
  // default of name is not printed.
  EXPECT_EQ(sample().Usage("prog"),
            "Usage of prog:\n"
            "  -name string\n"
            "    \thostname to request\n"
            "  -server string\n"
            "    \trelay address host:port (default \"relay:7000\")\n"
            "  -tls\n"
            "    \tconnect with TLS\n");
}

}  // namespace
