/*
 * Checks the latency arithmetic against answers worked by hand. Each table-driven test names its
 * row through SCOPED_TRACE or a streamed value, so a failure shows its case. The summary tests
 * place samples on the engine clock around a transfer window and read every field back.
 */
#include "engine/speed/latency_figures.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrel::engine {
namespace {

// For the 90th of one to ten, the rank is 0.9 x (10 - 1) = 8.1. That falls between the sorted
// values 9 and 10, giving 9.1, which rounds to 9. The same rank over thousands gives 9100 exactly,
// and any p above 100 is held at the largest value.
TEST(LatencyFiguresTest, PercentilesWithKnownAnswers) {
  const std::vector<int64_t> one_to_ten = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  const struct {
    const char* what;
    std::vector<int64_t> values;
    double p;
    std::optional<int64_t> want;
  } cases[] = {
      {"median of an odd count is its middle", {5, 1, 3}, 50, 3},
      {"median of an even count is the mean of the middle two", {4, 1, 3, 2}, 50, 3},  // 2.5
      {"the mean of the middle two rounds", {1000, 2000}, 50, 1500},
      {"90th of one to ten", one_to_ten, 90, 9},  // 9.1
      {"90th in microseconds",
       {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000},
       90,
       9100},
      {"0th is the smallest", one_to_ten, 0, 1},
      {"100th is the largest", one_to_ten, 100, 10},
      {"beyond 100 stays the largest", one_to_ten, 250, 10},
      {"one value is every percentile", {42}, 90, 42},
      {"order does not matter", {203000, 1000, 205000, 204000}, 50, 203500},
      {"none", {}, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Percentile(c.values, c.p), c.want);
  }
}

// Each figure is 60,000,000 divided by the median, rounded: 203,000 gives 295.57, hence 296, and
// 120,000,001 gives just under 0.5, hence 0. Zero and negative medians are taken as one
// microsecond.
TEST(LatencyFiguresTest, ResponsivenessIsRoundTripsPerMinute) {
  const struct {
    int64_t median_us;
    int64_t rpm;
  } cases[] = {
      {100'000, 600},                      // 100 ms
      {203'000, 296},                      // 295.57
      {8'000, 7500},                       // the shallow queue
      {60'000'000, 1},                     // a minute
      {250, 240'000},                      // a quarter of a millisecond
      {0, 60'000'000},                     // below a microsecond counts as one
      {-5, 60'000'000}, {120'000'001, 0},  // beyond two minutes rounds to none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.median_us);
    EXPECT_EQ(ResponsivenessRpm(c.median_us), c.rpm);
  }
}

// Rounding to a tenth goes half away from zero: 203,450 becomes 203.5 and -250 becomes -0.3, while
// 249 and 49 fall to 0.2 and 0.0.
TEST(LatencyFiguresTest, MillisecondsWithOneDecimal) {
  const struct {
    int64_t us;
    const char* text;
  } cases[] = {
      {203'449, "203.4"}, {203'450, "203.5"}, {250, "0.3"},     {249, "0.2"},          {0, "0.0"},
      {49, "0.0"},        {-250, "-0.3"},     {-1'200, "-1.2"}, {1'000'000, "1000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(LatencyMs(c.us), c.text) << c.us;
}

// The answered loaded round trips, sorted, are 50,000, 200,000, 205,000 and 210,000. Median rank
// 1.5 gives 202,500, 90th rank 2.7 gives 208,500, and 60,000,000 / 202,500 is 296.3. Points keep
// the lost probe, with offsets from the window start at 1000.
TEST(LatencyFiguresTest, LoadedProbesAreThoseOfTheTransferAndLostOnesStayOutOfTheFigures) {
  const std::vector<LatencySample> idle = {{100, 1000}, {200, -1}, {300, 3000}, {400, 2000}};
  const std::vector<LatencySample> loaded = {
      {900, 900},                                         // before the transfer: not loaded
      {1000, 50'000},                                     // the transfer's first millisecond
      {1100, -1},                                         // lost
      {1200, 210'000}, {1300, 200'000}, {2000, 205'000},  // its last millisecond
      {2001, 1000},                                       // after it
  };
  const std::optional<LatencyFigures> f = SummariseLatency("udp", idle, loaded, 1000, 2000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->method, "udp");
  EXPECT_EQ(f->loaded_answered, 4);
  EXPECT_EQ(f->loaded_lost, 1);
  EXPECT_EQ(f->loaded_median_us, 202'500);
  EXPECT_EQ(f->loaded_p90_us, 208'500);  // 205 + 0.7 x 5
  EXPECT_EQ(f->rpm, 296);                // 296.3
  EXPECT_EQ(f->idle_answered, 3);
  EXPECT_EQ(f->idle_median_us, 2000);
  EXPECT_EQ(f->increase_us(), 200'500);
  const std::vector<LatencyPoint> points = {
      {0, 50'000}, {100, -1}, {200, 210'000}, {300, 200'000}, {1000, 205'000}};
  EXPECT_EQ(f->points, points);
}

// Three ways to have nothing loaded: no loaded sample at all, only lost ones, and an answered one
// sent at 500, past the window end of 100.
TEST(LatencyFiguresTest, WithoutAnsweredLoadedProbesThereAreNoFigures) {
  const std::vector<LatencySample> idle = {{0, 1000}};
  EXPECT_FALSE(SummariseLatency("tcp", idle, {}, 0, 100));
  const std::vector<LatencySample> lost = {{10, -1}, {20, -1}};
  EXPECT_FALSE(SummariseLatency("tcp", idle, lost, 0, 100));
  const std::vector<LatencySample> outside = {{500, 1000}};
  EXPECT_FALSE(SummariseLatency("tcp", idle, outside, 0, 100));
}

// An idle list of only lost probes leaves idle_median_us at -1, and a single loaded round trip is
// both the median and the 90th.
TEST(LatencyFiguresTest, LoadedFiguresStandWithoutAnIdleOne) {
  const std::vector<LatencySample> idle = {{0, -1}};
  const std::vector<LatencySample> loaded = {{10, 8000}};
  const std::optional<LatencyFigures> f = SummariseLatency("udp", idle, loaded, 0, 100);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->has_idle());
  EXPECT_EQ(f->idle_answered, 0);
  EXPECT_EQ(f->loaded_median_us, 8000);
  EXPECT_EQ(f->loaded_p90_us, 8000);
}

}  // namespace
}  // namespace ombrel::engine
