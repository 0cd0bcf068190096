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
      {"\xC2\xA0tok\xE3\x80\x80", "tok"},          // no-break space, ideographic space
      {"\xC2\x85tok\xE2\x80\xA8", "tok"},          // NEL, line separator
      {"a b", "a b"},                              // inner space stays
      {"\xC0\xA0tok", "\xC0\xA0tok"},              // overlong space is not space
      {"tok\xE2\x82\xAC", "tok\xE2\x82\xAC"},      // euro sign is not space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::TrimSpace(c.in), c.out) << c.in;
  }
}

}  // namespace
