/*
 * Checks that an error stays recognisable however often it is wrapped, and that a broken invariant
 * ends the process. Wrap puts a label in front of the text and keeps the cause beneath it, where
 * Is finds it by identity and As by type. The tests build such chains from a custom node, the
 * shared sentinels and an errno value.
 */
#include "errors/check.h"
#include "errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// A node type defined outside the library, with a field of its own, to show that As hands back the
// full object and not just its text.
class CodedError : public errors::Node {
 public:
  explicit CodedError(std::string code) : code(std::move(code)) {}
  std::string Text() const override { return "coded " + code; }
  std::string code;
};

TEST(Error, WrappingKeepsCauseFindableByIdentityAndType) {
  errors::Error coded = errors::Error::Make<CodedError>("rate_limited");
  errors::Error chain = errors::Wrap("session", errors::Wrap("attach", coded));
  EXPECT_EQ(chain.Text(), "session: attach: coded rate_limited");
  EXPECT_TRUE(errors::Is(chain, coded));
  ASSERT_NE(errors::As<CodedError>(chain), nullptr);
  EXPECT_EQ(errors::As<CodedError>(chain)->code, "rate_limited");

  errors::Error deep = errors::ErrCanceled;
  // Fifty layers, so a search that looks only at the outermost few would fail.
  for (int i = 0; i < 50; ++i) deep = errors::Wrap("layer", deep);
  EXPECT_TRUE(errors::IsCanceled(deep));
  EXPECT_FALSE(errors::IsTimeout(deep));
  EXPECT_EQ(errors::As<CodedError>(deep), nullptr);
}

TEST(Error, SentinelsAreDistinctEvenWithEqualText) {
  // Same text as ErrEOF but a separate object, so a match by text would be caught here.
  static const errors::Error& a = errors::Error::Sentinel("EOF");
  EXPECT_EQ(a.Text(), errors::ErrEOF.Text());
  EXPECT_FALSE(errors::Is(a, errors::ErrEOF));
  EXPECT_TRUE(errors::Is(errors::ErrEOF, errors::ErrEOF));
  EXPECT_FALSE(errors::Is(errors::ErrEOF, errors::ErrUnexpectedEOF));
}

TEST(Error, SentinelTexts) {
  EXPECT_EQ(errors::ErrEOF.Text(), "EOF");
  EXPECT_EQ(errors::ErrUnexpectedEOF.Text(), "unexpected EOF");
  EXPECT_EQ(errors::ErrCanceled.Text(), "context canceled");
  EXPECT_EQ(errors::ErrTimeout.Text(), "i/o timeout");
}

TEST(Error, SystemErrorsAreLowerCaseAndKeepTheirCode) {
  errors::Error e = errors::Wrap("dial tcp 127.0.0.1:1", errors::FromErrno("connect", ECONNREFUSED));
  EXPECT_EQ(e.Text(), "dial tcp 127.0.0.1:1: connect: connection refused");
  ASSERT_NE(errors::As<errors::SystemError>(e), nullptr);
  EXPECT_EQ(errors::As<errors::SystemError>(e)->code(), ECONNREFUSED);
}

#ifndef _WIN32  // death tests re-run the test binary; under wine that is not worth its time
// In the release build too (the main test pass builds with NDEBUG), where
// assert(3) checks nothing.
TEST(CheckDeathTest, ABrokenInvariantEndsTheProcessAndSaysWhere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int one = 1;
  KORVALE_CHECK(one == 1);  // holds: nothing happens
  // The line number is matched as a pattern, so moving this test does not break it.
  EXPECT_DEATH(KORVALE_CHECK(one == 2), "invariant broken at .*error_test\\.cc:[0-9]+: one == 2");
}
#endif

}  // namespace
