// --max-tests: which tests count as running, stepped through time without a
// socket.

#include "testserver/ticket_book.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace ombrel::testserver {
namespace {

constexpr int64_t kLease = 30000;

class TicketBookTest : public ::testing::Test {
 protected:
  bool Grant(const std::string& peer, int max_tests) {
    return book_.Grant(peer, clock_.NowMs(), max_tests, kLease);
  }
  platform::FakeClock clock_;
  TicketBook book_;
};

TEST_F(TicketBookTest, AnUnusedTicketHoldsItsPlaceUntilItsLeaseRunsOut) {
  ASSERT_TRUE(Grant("a", 1));
  EXPECT_FALSE(Grant("b", 1));
  clock_.Advance(kLease - 1);
  EXPECT_FALSE(Grant("b", 1));
  clock_.Advance(1);
  EXPECT_TRUE(Grant("b", 1));
  EXPECT_EQ(book_.Running(), 1u);
}

TEST_F(TicketBookTest, OnePeerWithSeveralDataConnectionsIsOneTest) {
  ASSERT_TRUE(Grant("a", 2));
  // Download and upload at once, and the HTTP transport's extra connection.
  book_.DataStarted("a");
  book_.DataStarted("a");
  book_.DataStarted("a");
  EXPECT_EQ(book_.Running(), 1u);
  ASSERT_TRUE(Grant("b", 2));
  EXPECT_FALSE(Grant("c", 2));
  book_.DataEnded("a");
  book_.DataEnded("a");
  EXPECT_FALSE(Grant("c", 2)) << "a still has a connection open";
  book_.DataEnded("a");
  EXPECT_TRUE(Grant("c", 2));
}

TEST_F(TicketBookTest, DataConnectionsKeepATestRunningPastItsLease) {
  ASSERT_TRUE(Grant("a", 1));
  book_.DataStarted("a");
  clock_.Advance(10 * kLease);
  EXPECT_FALSE(Grant("b", 1));
  book_.DataEnded("a");
  EXPECT_TRUE(Grant("b", 1));
}

TEST_F(TicketBookTest, DataWithoutATicketCountsAndAnEndWithoutAStartIsHarmless) {
  book_.DataEnded("ghost");
  EXPECT_EQ(book_.Running(), 0u);
  book_.DataStarted("x");
  EXPECT_FALSE(Grant("y", 1));
  book_.DataEnded("x");
  book_.DataEnded("x");
  EXPECT_EQ(book_.Running(), 0u);
  EXPECT_TRUE(Grant("y", 1));
}

TEST_F(TicketBookTest, NoLimitGrantsEveryTicket) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Grant("p" + std::to_string(i), 0));
  EXPECT_EQ(book_.Running(), 100u);
  clock_.Advance(kLease);
  ASSERT_TRUE(Grant("q", 0));
  EXPECT_EQ(book_.Running(), 1u);
}

}  // namespace
}  // namespace ombrel::testserver
