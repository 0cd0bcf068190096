/*
 * Checks that the agents file survives encoding and decoding, and that a damaged file is refused
 * with the number of the bad line. In memory the hash is the key, while in the file the name comes
 * first.
 */
#include "relay/agents_file.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(AgentsFile, WhatIsWrittenReadsBackAndDamageIsNamed) {
  const std::string hash_a(64, 'a'), hash_b(64, 'b');
  Agents agents{{hash_a, "alice"}, {hash_b, "bob.2"}};
  auto back = DecodeAgents(EncodeAgents(agents));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, agents);

  struct Case {
    std::string text;
    const char* error;  // empty: it reads
  };
  // Comments, blank lines, CRLF and a missing last LF are accepted. A hash must be 64 lower-case
  // hex digits, and neither name nor hash may repeat.
  const Case cases[] = {
      {"", ""},
      {"# only a comment\n\n", ""},
      {"alice " + hash_a + "\r\n", ""},
      {"alice " + hash_a, ""},  // no last line feed
      {"alice\n", "line 1: not \"NAME HASH\""},
      {"al ice " + hash_a + "\n", "line 1: not \"NAME HASH\""},
      {"alice " + std::string(64, 'A') + "\n", "line 1: not \"NAME HASH\""},
      {"alice " + hash_a + "\nalice " + hash_b + "\n", "line 2: agent alice named twice"},
      {"alice " + hash_a + "\nbob " + hash_a + "\n", "line 2: a token given twice"},
      {std::string(65, 'x') + " " + hash_a + "\n", "line 1: not \"NAME HASH\""},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeAgents(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().Text();
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.text;
      // Compares the full text, so the line number is checked too.
      EXPECT_EQ(decoded.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace relay
