// The speed service's bookkeeping, without sockets: upload records, test
// lengths and the per-millisecond counter.

#include "testserver/speed_service.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/clock.h"
#include "testserver/random_source_test_util.h"

namespace ombrel::testserver {
namespace {

class UploadBookTest : public ::testing::Test {
 protected:
  std::shared_ptr<UploadRecord> Create() { return book_.Create(clock_.NowMs(), rng_); }
  platform::FakeClock clock_;
  testing_support::CountingRandom rng_;
  UploadBook book_{3, 1000};
};

TEST_F(UploadBookTest, RecordsLiveTheirLifetimeUnlessReceiving) {
  const auto idle = Create();
  const auto receiving = Create();
  receiving->started = receiving->active = true;
  clock_.Advance(1000);
  Create();
  EXPECT_NE(book_.Find(idle->id), nullptr) << "exactly its lifetime old";
  clock_.Advance(1);
  Create();
  EXPECT_EQ(book_.Find(idle->id), nullptr);
  EXPECT_EQ(book_.Find(receiving->id), receiving) << "an upload still receiving outlives it";
  receiving->active = false;
  Create();
  EXPECT_EQ(book_.Find(receiving->id), nullptr);
}

TEST_F(UploadBookTest, AFullBookNeverDropsAnUploadStillReceiving) {
  const auto a = Create();
  const auto b = Create();
  const auto c = Create();
  a->started = a->active = true;
  // Full: the oldest record that is not receiving goes, not the oldest one.
  const auto d = Create();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(book_.Find(a->id), a);
  EXPECT_EQ(book_.Find(b->id), nullptr);
  EXPECT_EQ(book_.Find(c->id), c);
  EXPECT_EQ(book_.size(), 3u);
  // Every record receiving: no room, and nothing lost.
  c->started = c->active = true;
  d->started = d->active = true;
  EXPECT_EQ(Create(), nullptr);
  for (const auto& r : {a, c, d}) EXPECT_EQ(book_.Find(r->id), r);
  d->active = false;
  const auto e = Create();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(book_.Find(d->id), nullptr);
  EXPECT_EQ(book_.Find(a->id), a);
}

TEST_F(UploadBookTest, IdsAreFreshAndLookUpsExact) {
  std::set<std::string> ids;
  UploadBook big(1000, 1000);
  for (int i = 0; i < 500; ++i) {
    const auto r = big.Create(0, rng_);
    ASSERT_EQ(r->id.size(), 16u);
    EXPECT_TRUE(ids.insert(r->id).second);
  }
  const std::string some = *ids.begin();
  EXPECT_NE(big.Find(some), nullptr);
  EXPECT_EQ(big.Find(some.substr(1)), nullptr);
  EXPECT_EQ(big.Find(some + "0"), nullptr);
  EXPECT_EQ(big.Find(""), nullptr);
}

TEST(SpeedServiceTest, TestLengthsStayWithinTheMaximum) {
  Limits l;
  l.max_test_length_ms = 60000;
  struct Case {
    const char* name;
    int64_t socket_request;
    std::optional<std::string_view> http_to;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"ordinary", 8000, "8000", 8000},
      {"at the maximum", 60000, "60000", 60000},
      {"above the maximum", 60001, "60001", 60000},
      {"far above", 2147483647, "99999999999999999999", 60000},
      {"one", 1, "1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SocketUploadTestLength(c.socket_request, l), c.want);
    EXPECT_EQ(HttpUploadTestLength(c.http_to, l), c.want);
  }
  // What each transport does without a usable length.
  EXPECT_EQ(SocketUploadTestLength(0, l), 8000);
  EXPECT_EQ(HttpUploadTestLength(std::nullopt, l), 8000);
  EXPECT_EQ(HttpUploadTestLength("0", l), 1);
  EXPECT_EQ(HttpUploadTestLength("-5", l), 1);
  EXPECT_EQ(HttpUploadTestLength("abc", l), 1);
  l.max_test_length_ms = 500;
  EXPECT_EQ(SocketUploadTestLength(0, l), 500);
}

TEST(SpeedServiceTest, ReceiveCounterKeepsTheTestLengthAndTheTransferLimit) {
  ReceiveCounter c;
  c.Add(100, 5000, 10, 250);  // first byte: millisecond 0
  c.Add(50, 5000, 10, 250);
  c.Add(70, 5009, 10, 250);
  c.Add(60, 5010, 10, 250);  // past the test length: counted, not sampled
  c.Add(99, 5011, 10, 250);  // past the transfer limit: dropped
  EXPECT_EQ(c.total(), 250u);
  ASSERT_EQ(c.samples().size(), 2u);
  EXPECT_EQ(c.samples()[0].ms, 0u);
  EXPECT_EQ(c.samples()[0].bytes, 150u);
  EXPECT_EQ(c.samples()[1].ms, 9u);
  EXPECT_EQ(c.samples()[1].bytes, 70u);
  // A command's bytes taken back across samples.
  c.Remove(80);
  EXPECT_EQ(c.total(), 170u);
  ASSERT_EQ(c.samples().size(), 1u);
  EXPECT_EQ(c.samples()[0].bytes, 140u);
}

}  // namespace
}  // namespace ombrel::testserver
