/*
 * Checks the text in which tunnels are saved: what EncodeTunnels writes, DecodeTunnels must give
 * back field by field, and a text of version 1 must still read. A damaged text must give an error
 * with exactly the expected wording, so a change to the decoder's messages has to be made here
 * too. The hashing of tokens is tested apart from the rest, against a known digest.
 */
#include "relay/tunnel_state.h"

#include <gtest/gtest.h>

namespace {

using relay::DecodeTunnels;
using relay::EncodeTunnels;
using relay::SavedTunnel;

// 64 characters, the length of a SHA-256 in hex, so both pass as hashes; they differ so that one
// text can hold two tunnels.
const std::string kHashA(64, 'a'), kHashB(64, 'b');

TEST(TunnelState, TokensAreKeptAsTheirSha256) {
  // The published digest of "abc".
  EXPECT_EQ(relay::HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TunnelState, WhatIsWrittenReadsBack) {
  // The empty list, then the edges of a record: the highest port, 65535, and a tunnel without a
  // name beside one that has a name.
  for (const std::vector<SavedTunnel>& tunnels :
       {std::vector<SavedTunnel>{},
        std::vector<SavedTunnel>{{kHashA, "0123abcd", 30000, "myworld"}, {kHashB, "ff", 65535, ""}}}) {
    auto back = DecodeTunnels(EncodeTunnels(tunnels));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // A wrong size ends the test here, before the loop could index past the end of back.
    ASSERT_EQ(back->size(), tunnels.size());
    for (size_t i = 0; i < tunnels.size(); ++i) {
      EXPECT_EQ((*back)[i].token_hash, tunnels[i].token_hash);
      EXPECT_EQ((*back)[i].id, tunnels[i].id);
      EXPECT_EQ((*back)[i].port, tunnels[i].port);
      EXPECT_EQ((*back)[i].name, tunnels[i].name);
    }
  }
}

// A file of version 1, before names, reads as tunnels without one.
TEST(TunnelState, VersionOneStillReads) {
  auto back = DecodeTunnels(std::string("korvale-relay tunnels 1\n") + kHashA + " 0123abcd 30000\nend 1\n");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].port, 30000);
  EXPECT_EQ((*back)[0].name, "");
}

// Files that are not whole and as written: each is refused with the reason.
TEST(TunnelState, DamagedFilesAreRefused) {
  const std::string whole = EncodeTunnels({{kHashA, "0123abcd", 30000, ""}, {kHashB, "ff", 30001, ""}});
  const std::string header = "korvale-relay tunnels 1\n";
  const std::string header2 = "korvale-relay tunnels 2\n";
  struct Case {
    const char* name;
    std::string text, error;
  };
  const Case cases[] = {
      {"empty", "", "empty"},
      {"another file", "PK\x03\x04 binary", "line 1: cut short"},
      {"wrong header", "korvale-relay tunnels 9\nend 0\n", "line 1: not a korvale-relay tunnel file"},
      {"cut after a line", whole.substr(0, whole.find("end")), "cut short: no end line"},
      {"cut inside a line", whole.substr(0, whole.size() - 10), "line 3: cut short"},
      {"count does not match", header + kHashA + " 01 30000\nend 2\n", "line 3: says 2 tunnels, the file has 1"},
      {"short hash", header + "abc 01 30000\nend 1\n", "line 2: not \"HASH ID PORT\""},
      {"token in the clear", header + std::string(64, 'Z') + " 01 30000\nend 1\n", "line 2: not \"HASH ID PORT\""},
      {"port out of range", header + kHashA + " 01 65536\nend 1\n", "line 2: not \"HASH ID PORT\""},
      {"signed port", header + kHashA + " 01 +3\nend 1\n", "line 2: not \"HASH ID PORT\""},
      {"extra field", header + kHashA + " 01 30000 x\nend 1\n", "line 2: not \"HASH ID PORT\""},
      {"same token twice", header + kHashA + " 01 30000\n" + kHashA + " 02 30001\nend 2\n",
       "line 3: a tunnel named twice"},
      {"same id twice", header + kHashA + " 01 30000\n" + kHashB + " 01 30001\nend 2\n",
       "line 3: a tunnel named twice"},
      {"lines after the end", whole + kHashA + " 03 30002 -\n", "line 5: after the end"},
      {"version 2 without a name", header2 + kHashA + " 01 30000\nend 1\n", "line 2: not \"HASH ID PORT NAME\""},
      {"a name the rules refuse", header2 + kHashA + " 01 30000 -bad-\nend 1\n", "line 2: not \"HASH ID PORT NAME\""},
      {"a name in upper case", header2 + kHashA + " 01 30000 MyWorld\nend 1\n", "line 2: not \"HASH ID PORT NAME\""},
      {"one name twice", header2 + kHashA + " 01 30000 myworld\n" + kHashB + " 02 30001 myworld\nend 2\n",
       "line 3: a tunnel named twice"},
  };
  for (const Case& c : cases) {
    // Puts the case's name into a failure, as the checks below are the same lines for every case.
    SCOPED_TRACE(c.name);
    auto decoded = DecodeTunnels(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
}

}  // namespace
