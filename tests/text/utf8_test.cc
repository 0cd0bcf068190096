#include "text/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(TrimSpace, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"tok", "tok"},
      {"tok\r\n", "tok"},
      {"\n", ""},
      {"", ""},
      {" \t\v\f tok \t", "tok"},
      {"\xC2\xA0tok\xE3\x80\x80", "tok"},      // no-break space, ideographic space
      {"\xC2\x85tok\xE2\x80\xA8", "tok"},      // NEL, line separator
      {"a b", "a b"},                          // inner space stays
      {"\xC0\xA0tok", "\xC0\xA0tok"},          // overlong space is not space
      {"tok\xE2\x82\xAC", "tok\xE2\x82\xAC"},  // euro sign is not space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::TrimSpace(c.in), c.out) << c.in;
  }
}

TEST(ToUpper, SimpleMappingTable) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"info", "INFO"},
      {"\xC4\xB1nfo", "INFO"},                     // dotless i
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // e acute
      // A literal split after a hex escape keeps its halves on one line.
      // clang-format off
      {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},    // sharp s has no one-character upper case
      {"a\xFF" "b", "A\xFF" "B"},                  // bytes that are not UTF-8 stay
      // clang-format on
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret, beyond the first plane
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::ToUpper(c.in), c.out) << c.in;
  }
}

}  // namespace
