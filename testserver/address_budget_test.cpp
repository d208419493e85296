/*
 * Drives AddressBudget through scripted steps and checks each verdict. It covers per-address and
 * total answer shares with one refusal a second, byte limits per second and per minute, streams
 * holding their count and rate until they end, and the bound on kept addresses. Each step's time
 * alone decides when a new second or minute begins.
 */
#include "testserver/address_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrel::testserver {
namespace {

using Verdict = AddressBudget::Verdict;

// One step of a budget's life: an answer (rate 0, bytes), a stream start
// (rate > 0) or a stream end (end).
struct Step {
  const char* what;
  const char* address;
  int64_t now_ms;
  // For an answer this is its size; for a stream start it is the whole stream's bytes, charged to
  // the minute.
  uint64_t bytes;
  uint64_t rate;
  bool end;
  Verdict verdict;
};

// An end step is checked before the rate, so an end with a nonzero rate is never taken for a
// start; its verdict is not checked.
void Play(AddressBudget& budget, std::initializer_list<Step> steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.what) + " " + s.address + " at " + std::to_string(s.now_ms));
    if (s.end) {
      budget.EndStream(s.address, s.rate);
    } else if (s.rate > 0) {
      EXPECT_EQ(budget.StartStream(s.address, s.rate, s.bytes, s.now_ms), s.verdict);
    } else {
      EXPECT_EQ(budget.Spend(s.address, s.bytes, s.now_ms), s.verdict);
    }
  }
}

TEST(AddressBudgetTest, AnswersEachAddressItsShareAndOneRefusalASecond) {
  AddressBudget budget({.answers_per_second = 2, .total_answers_per_second = 5});
  // Total answers reach five: two for .1, two for .2 and one for .3. The refusal of .1 does not
  // count, so .4 is dropped at 1900 ms, and the counts start over at 2000 ms.
  Play(budget, {
                  {"first", "10.0.0.1", 1000, 16, 0, false, Verdict::kSpend},
                  {"second", "10.0.0.1", 1500, 16, 0, false, Verdict::kSpend},
                  {"past the share: told once", "10.0.0.1", 1600, 16, 0, false, Verdict::kRefuse},
                  {"then nothing", "10.0.0.1", 1700, 16, 0, false, Verdict::kDrop},
                  {"another address is not held back", "10.0.0.2", 1700, 16, 0, false,
                   Verdict::kSpend},
                  {"", "10.0.0.2", 1700, 16, 0, false, Verdict::kSpend},
                  {"", "10.0.0.3", 1800, 16, 0, false, Verdict::kSpend},
                  // Five answers in all this second: the next address gets
                  // nothing, not even a refusal, since refusals too are traffic.
                  {"the share of all", "10.0.0.4", 1900, 16, 0, false, Verdict::kDrop},
                  {"a new second starts afresh", "10.0.0.1", 2000, 16, 0, false, Verdict::kSpend},
                  {"", "10.0.0.4", 2000, 16, 0, false, Verdict::kSpend},
              });
}

TEST(AddressBudgetTest, BytesPerSecondAndPerMinuteAreCountedByAddress) {
  AddressBudget budget({.bytes_per_second = 1000, .bytes_per_minute = 2500});
  // In second 0, .1 uses 600 + 400 = 1000, then 1000 more in second 1, so the minute holds 2000.
  // Another 600 would pass 2500, while 500 fits exactly. A request of 5000 is past the per-second
  // limit on its own.
  Play(budget, {
                  {"fits the second", "10.0.0.1", 0, 600, 0, false, Verdict::kSpend},
                  {"exactly the rest", "10.0.0.1", 100, 400, 0, false, Verdict::kSpend},
                  {"one byte past the second", "10.0.0.1", 200, 1, 0, false, Verdict::kRefuse},
                  {"another address has its own", "10.0.0.2", 200, 1000, 0, false,
                   Verdict::kSpend},
                  {"next second", "10.0.0.1", 1000, 1000, 0, false, Verdict::kSpend},
                  {"the minute holds 2000: 500 left", "10.0.0.1", 2000, 600, 0, false,
                   Verdict::kRefuse},
                  {"", "10.0.0.1", 3000, 500, 0, false, Verdict::kSpend},
                  {"minute spent", "10.0.0.1", 4000, 1, 0, false, Verdict::kRefuse},
                  {"a new minute starts afresh", "10.0.0.1", 60000, 1000, 0, false,
                   Verdict::kSpend},
                  {"larger than the limit itself", "10.0.0.3", 60000, 5000, 0, false,
                   Verdict::kRefuse},
              });
}

TEST(AddressBudgetTest, StreamsHoldTheirPlaceAndRateUntilTheyEnd) {
  AddressBudget budget({.bytes_per_second = 1000,
                        .bytes_per_minute = 100000,
                        .streams = 2,
                        .total_streams = 3});
  // The two streams take 800 of the 1000 bytes a second. An answer of 300 at 500 ms is past the
  // share and dropped as already refused, while 200 at 1000 ms fits exactly; after one stream
  // ends, 200 + 400 + 400 fits again. The stream of .2 at 2000 ms makes three, refusing .3 in each
  // second. After that stream ends its 10000 bytes still count, so 95000 more passes 100000.
  Play(budget, {
                  {"a stream", "10.0.0.1", 0, 10000, 400, false, Verdict::kSpend},
                  {"a second one", "10.0.0.1", 0, 10000, 400, false, Verdict::kSpend},
                  {"a third is past the address's streams", "10.0.0.1", 0, 1000, 100, false,
                   Verdict::kRefuse},
                  // Told already this second.
                  {"answers share the rate the streams leave", "10.0.0.1", 500, 300, 0, false,
                   Verdict::kDrop},
                  {"", "10.0.0.1", 1000, 200, 0, false, Verdict::kSpend},
                  {"end one", "10.0.0.1", 1000, 0, 400, true, Verdict::kSpend},
                  {"its rate is free again", "10.0.0.1", 1000, 10000, 400, false,
                   Verdict::kSpend},
                  {"another address", "10.0.0.2", 2000, 10000, 1000, false, Verdict::kSpend},
                  // Three running in all: the server is full for everyone.
                  {"the streams of all", "10.0.0.3", 2000, 10, 10, false, Verdict::kRefuse},
                  {"an end the budget never started gives nothing", "10.0.0.9", 2000, 0, 10,
                   true, Verdict::kSpend},
                  {"still full", "10.0.0.3", 3000, 10, 10, false, Verdict::kRefuse},
                  {"the whole stream counts in its minute", "10.0.0.2", 2000, 0, 1000, true,
                   Verdict::kSpend},
                  {"", "10.0.0.2", 3000, 95000, 10, false, Verdict::kRefuse},
              });
  // .1 keeps its two streams, the stream of .2 has ended, and the end for .9 changed no count.
  EXPECT_EQ(budget.streams(), 2);
  EXPECT_EQ(budget.streams_of("10.0.0.1"), 2);
}

TEST(AddressBudgetTest, KeepsNoMoreAddressesThanItsBound) {
  AddressBudget budget({.bytes_per_second = 100, .max_addresses = 2});
  EXPECT_EQ(budget.Spend("10.0.0.1", 10, 0), Verdict::kSpend);
  EXPECT_EQ(budget.Spend("10.0.0.2", 10, 0), Verdict::kSpend);
  // The second map already holds two addresses, so .3 is dropped even though its own share allows
  // the answer.
  EXPECT_EQ(budget.Spend("10.0.0.3", 10, 0), Verdict::kDrop);
  EXPECT_EQ(budget.Spend("10.0.0.1", 10, 0), Verdict::kSpend);
  // The minute still holds both.
  EXPECT_EQ(budget.Spend("10.0.0.3", 10, 1000), Verdict::kDrop);
  EXPECT_EQ(budget.Spend("10.0.0.3", 10, 60000), Verdict::kSpend);
}

}  // namespace
}  // namespace ombrel::testserver
