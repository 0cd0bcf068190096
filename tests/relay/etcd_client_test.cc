// The etcd calls of a relay fleet, against a real etcd: leases, claims made
// with compare-and-create, and a member that stops answering.
#include "relay/etcd_client.h"

#include <gtest/gtest.h>

#include "support/etcd.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Inputs of 0, 1, 2 and 3 bytes cover both padded endings and the unpadded one. The last input
// holds a NUL and bytes above 0x7f, so it is built with an explicit length; from the bare literal
// the string would be empty.
TEST(Base64, RoundTrips) {
  for (std::string bytes : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("/korvale/names/alpha"), std::string("\0\xff\x10", 3)}) {
    auto back = relay::FromBase64(relay::Base64(bytes));
    ASSERT_TRUE(back.has_value()) << bytes;
    EXPECT_EQ(*back, bytes);
  }
  // Three bytes fill the group YWJj; the fourth is left alone and becomes two characters and two
  // pads.
  EXPECT_EQ(relay::Base64("abcd"), "YWJjZA==");
  // Three characters are not a whole group of four, so decoding reports failure instead of
  // returning the bytes it could make out.
  EXPECT_FALSE(relay::FromBase64("abc").has_value());
}

// Gives each test its own etcd and a client that knows only that one member. client_ is declared
// after etcd_, so it is destroyed first, while the server object still exists. A failed ASSERT in
// SetUp keeps the test body from running with a null client_.
class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.ok());
    auto client = relay::EtcdClient::Create({etcd_.endpoint()}, 1s);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = std::move(*client);
  }
  testsupport::Etcd etcd_;
  std::unique_ptr<relay::EtcdClient> client_;
};

// A claim is made when the key is free, renewed by its holder, refused to
// anyone else with the holder named, and free again once the holder's lease
// has expired.
TEST_F(EtcdClientTest, ClaimsAreExclusiveAndGoWithTheirLease) {
  // One second makes the expiry quick to wait for; the other lease has to outlast the whole test,
  // polling included.
  auto mine = client_->GrantLease(1);
  auto theirs = client_->GrantLease(60);
  ASSERT_TRUE(mine && theirs);
  struct Step {
    const char* what;
    std::string value;
    int64_t lease;
    bool won;
    std::string holder;
  };
  const Step steps[] = {
      {"free", "token-a", *mine, true, ""},
      {"renewed by its holder", "token-a", *mine, true, ""},
      {"another's", "token-b", *theirs, false, "token-a"},
  };
  // The steps build on each other and must run in this order: the first creates the key, the
  // second meets its own value there, the third meets token-a. A won claim reports an empty
  // holder, even when it was a renewal.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto claim = client_->ClaimKey("/t/names/alpha", s.value, s.lease);
    ASSERT_TRUE(claim.has_value()) << claim.error().Text();
    EXPECT_EQ(claim->won, s.won);
    EXPECT_EQ(claim->holder, s.holder);
  }
  // Not kept alive, the 1 s lease expires and takes the claim with it.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    // Each poll is a real attempt, so the one that wins also leaves token-b in the key. A failed
    // call counts as not yet.
    auto claim = client_->ClaimKey("/t/names/alpha", "token-b", *theirs);
    return claim && claim->won;
  })) << "the claim outlived its lease";
  // Renewing an expired lease is a call that succeeds with 0 seconds left, so a caller has to look
  // at the value as well as at the error.
  auto kept = client_->KeepAlive(*mine);
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(*kept, 0) << "an expired lease renewed";
}

TEST_F(EtcdClientTest, KeysListDeleteAndLeases) {
  auto lease = client_->GrantLease(30);
  ASSERT_TRUE(lease);
  // One key under a lease, one without, and one that shares the letters of the prefix but not its
  // closing slash, which the listing must leave out.
  ASSERT_TRUE(client_->Put("/t/nodes/a", "1", *lease));
  ASSERT_TRUE(client_->Put("/t/nodes/b", "2"));
  ASSERT_TRUE(client_->Put("/t/nodesX", "not under the prefix"));
  auto listed = client_->List("/t/nodes/");
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  using KV = std::pair<std::string, std::string>;
  // Comparing vectors pins the order too: the pairs come back sorted by key.
  EXPECT_EQ(*listed, (std::vector<KV>{{"/t/nodes/a", "1"}, {"/t/nodes/b", "2"}}));

  auto left = client_->KeepAlive(*lease);
  ASSERT_TRUE(left.has_value()) << left.error().Text();
  // KeepAlive returns the seconds left after renewal; 25 of 30 leaves room for a slow machine.
  EXPECT_GT(*left, 25);

  // A value that does not match is no error: the call succeeds and the key stays, so success alone
  // does not mean that something was deleted.
  ASSERT_TRUE(client_->DeleteIfValue("/t/nodes/b", "another value"));
  // Get can fail, or succeed with no value. The fallback is picked to differ from what is
  // expected, nullopt here and "?" where the key should be gone, so a failed call cannot pass for
  // the right answer.
  EXPECT_EQ(client_->Get("/t/nodes/b").value_or(std::nullopt), std::optional<std::string>("2"));
  ASSERT_TRUE(client_->DeleteIfValue("/t/nodes/b", "2"));
  EXPECT_EQ(client_->Get("/t/nodes/b").value_or("?"), std::nullopt);

  ASSERT_TRUE(client_->Revoke(*lease));
  EXPECT_EQ(client_->Get("/t/nodes/a").value_or("?"), std::nullopt) << "a revoked lease's key stayed";
  auto put = client_->Put("/t/x", "y", *lease);
  ASSERT_FALSE(put.has_value());
  EXPECT_NE(put.error().Text().find("lease not found"), std::string::npos) << put.error().Text();
}

// Writes guarded by one key's value: all of them or none.
TEST_F(EtcdClientTest, GuardedWritesHappenTogetherOnlyWhileTheGuardHolds) {
  auto lease = client_->GrantLease(30);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(client_->Put("/t/guard", "mine"));
  ASSERT_TRUE(client_->Put("/t/old", "to go"));
  // An entry with a value is a put, here under the lease; one with nullopt is a delete.
  const std::vector<relay::EtcdClient::Write> writes = {
      {"/t/new", "made", *lease},
      {"/t/old", std::nullopt},
  };
  auto refused = client_->WriteIfValue("/t/guard", "another's", writes);
  ASSERT_TRUE(refused.has_value()) << refused.error().Text();
  // A guard that does not hold gives false, not an error. Both keys are then read, so a
  // half-applied list would show.
  EXPECT_FALSE(*refused);
  EXPECT_EQ(client_->Get("/t/new").value_or("?"), std::nullopt);
  EXPECT_EQ(client_->Get("/t/old").value_or(std::nullopt), std::optional<std::string>("to go"));

  auto done = client_->WriteIfValue("/t/guard", "mine", writes);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_TRUE(*done);
  EXPECT_EQ(client_->Get("/t/new").value_or(std::nullopt), std::optional<std::string>("made"));
  EXPECT_EQ(client_->Get("/t/old").value_or("?"), std::nullopt);
  // Revoking the lease is how the test sees that the guarded put was attached to it.
  ASSERT_TRUE(client_->Revoke(*lease));
  EXPECT_EQ(client_->Get("/t/new").value_or("?"), std::nullopt) << "the put was not under its lease";
}

// A member that does not answer is a timeout, and the next member in the
// list is asked instead.
TEST_F(EtcdClientTest, ASilentMemberIsLeftForTheNext) {
  std::string silent = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto both = relay::EtcdClient::Create({silent, etcd_.endpoint()}, 1s);
  ASSERT_TRUE(both.has_value());
  ASSERT_TRUE((*both)->Put("/t/k", "v")) << "the second member was not asked";
  // client_ has no second member to turn to, so a paused etcd must surface as an error. Resume
  // comes before the checks, so etcd is running again whatever they find.
  etcd_.Pause();
  auto start = std::chrono::steady_clock::now();
  auto got = client_->Get("/t/k");
  etcd_.Resume();
  EXPECT_FALSE(got.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the timeout was not kept";
}

}  // namespace
