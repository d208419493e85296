#include "engine/speed/analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/speed/log_capture_test_util.h"

namespace ombrel::engine {
namespace {

// Entries every `step` ms from `start`, `count` of them, `bytes` each.
std::vector<DataTime> Regular(uint32_t start, uint32_t step, int count, uint32_t bytes) {
  std::vector<DataTime> v;
  for (int i = 0; i < count; ++i) v.push_back({start + step * static_cast<uint32_t>(i), bytes});
  return v;
}

TEST(RoundDivTest, Table) {
  struct Case {
    uint32_t a, b, c, want;
  } cases[] = {
      {65535, 8, 20, 26214},                 // route speed of a 20 ms RTT
      {65535, 8, 1, 524280},                 // smallest RTT
      {10, 3, 4, 8},                         // 7.5 rounds up
      {10, 3, 7, 4},                         // 4.28 rounds down
      {65535, 8, 0, 2147483647u / 8},        // no divisor
      {7, 0, 2, 4},                          // b = 0 skips the multiplication
      {7, 0, 0, 2147483647u},                // b = 0 and c = 0
      {3'000'000'000u, 2, 1000, 6'000'000},  // a and c halved until a * b fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << "*" << c.b << "/" << c.c);
    EXPECT_EQ(RoundDiv(c.a, c.b, c.c), c.want);
  }
}

TEST(RoundDivTest, HugeMultiplierTerminates) {
  // No a fits under the limit; the halving must still stop.
  EXPECT_EQ(RoundDiv(1000, 0xFFFFFFFFu, 1), 0xFFFFFFFFu);
  EXPECT_EQ(RoundDiv(0, 0xFFFFFFFFu, 5), 0u);
}

TEST(BuildDataTimesTest, ListsNonZeroMilliseconds) {
  const std::vector<uint32_t> per_ms = {0, 5, 0, 0, 7, 0, 1};
  const std::vector<DataTime> want = {{1, 5}, {4, 7}, {6, 1}};
  EXPECT_EQ(BuildDataTimes(per_ms), want);
  EXPECT_TRUE(BuildDataTimes({}).empty());
}

TEST(SelectDataTimesTest, Table) {
  struct Case {
    const char* name;
    std::vector<DataTime> list;
    int length;
    bool stopped;
    int want_count;
    int want_length;
  } cases[] = {
      {"empty", {}, 8000, false, 0, 8000},
      {"all inside the window", Regular(0, 100, 11, 10), 1000, false, 11, 1000},
      // One entry beyond the window is kept, the final one never.
      {"trailing entries cut", Regular(0, 100, 11, 10), 500, false, 7, 500},
      {"never fewer than four", Regular(0, 1000, 10, 10), 500, false, 4, 500},
      {"stopped early shortens the window", Regular(0, 100, 4, 10), 8000, true, 4, 300},
      {"not stopped keeps the window", Regular(0, 100, 4, 10), 8000, false, 4, 8000},
      {"single entry", {{42, 9}}, 8000, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int length = c.length;
    EXPECT_EQ(SelectDataTimes(c.list, &length, c.stopped), c.want_count);
    EXPECT_EQ(length, c.want_length);
  }
}

TEST(SelectDataTimesTest, Logs) {
  ScopedLogCapture log;
  int length = 500;
  SelectDataTimes(Regular(0, 100, 11, 10), &length, false);
  EXPECT_NE(log.Text().find("Selecting from 11 DataTimes between 0 and 1000\n"), std::string::npos);
  EXPECT_NE(log.Text().find("Chosen 7 DataTimes between 0 and 600\n"), std::string::npos);
}

TEST(AchievedBandwidthTest, Table) {
  struct Case {
    const char* name;
    std::vector<DataTime> list;
    int length;
    int want;
  } cases[] = {
      // 10 x 1000 bytes over a 100 ms window: 80,000 bits / 100 ms.
      {"span shorter than the window", Regular(0, 10, 10, 1000), 100, 800},
      // Entries up to 60 ms are chosen; their span exceeds the 50 ms window.
      {"span longer than the window", Regular(0, 10, 10, 1000), 50, 933},
      {"single entry", {{5, 1000}}, 100, 0},
      {"empty", {}, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    int length = c.length;
    EXPECT_EQ(CalcAchievedBandwidth(c.list, &length, false), c.want);
    const bool failed = log.Text().find("Failed to calculate bandwidth\n") != std::string::npos;
    EXPECT_EQ(failed, c.want == 0);
  }
}

TEST(QosTest, Table) {
  std::vector<DataTime> gap;  // nothing in the third fifth
  for (const DataTime& d : Regular(1, 1, 100, 100)) {
    if (d.ms < 41 || d.ms > 60) gap.push_back(d);
  }
  std::vector<DataTime> huge = Regular(1, 1, 100, 100'000'000);  // forces the halving
  std::vector<DataTime> skewed = Regular(1, 1, 100, 100);
  for (DataTime& d : skewed) {
    if (d.ms <= 20) d.bytes = 200;  // first interval twice the others
  }
  struct Case {
    const char* name;
    std::vector<DataTime> list;
    int length;
    int intervals;
    int want;
  } cases[] = {
      {"equal intervals", Regular(1, 1, 100, 100), 100, 5, 1000},
      {"an empty interval", gap, 100, 5, 0},
      {"weakest half of the strongest", skewed, 100, 5, 500},
      {"large byte counts", huge, 100, 5, 1000},
      {"no data", {}, 100, 5, -1},
      {"no span", {}, 0, 5, -1},
      {"no intervals", Regular(1, 1, 100, 100), 100, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalcQos(c.list, c.length, c.intervals), c.want);
  }
}

TEST(QosTest, LogsIntervalsAndPercent) {
  ScopedLogCapture log;
  CalcQos(Regular(1, 1, 100, 100), 100);
  EXPECT_NE(log.Text().find("[   0,  19] = 2000 bytes (800Kbps)\n"), std::string::npos);
  EXPECT_NE(log.Text().find("Qos = 100.0% [2000/2000]\n"), std::string::npos);
}

TEST(PauseTest, Table) {
  struct Case {
    const char* name;
    std::vector<DataTime> list;
    int want_max, want_avg;
  } cases[] = {
      {"empty", {}, -1, 0},
      {"one entry", {{3, 1}}, -1, 0},
      {"uneven gaps", {{0, 1}, {10, 1}, {30, 1}}, 20, 15},
      {"empty entries skipped", {{0, 1}, {10, 0}, {30, 1}}, 30, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalcMaxPause(c.list), c.want_max);
    EXPECT_EQ(CalcAveragePause(c.list), c.want_avg);
  }
}

TEST(LineSpeedTest, Table) {
  // Gaps of 10, 11, 12 and 50 ms: no pause repeats four times.
  std::vector<DataTime> scattered = {{0, 1000}, {10, 1000}, {21, 1000}, {33, 1000}, {83, 1000}};
  struct Case {
    const char* name;
    std::vector<DataTime> list;
    int achieved;
    int want;
    const char* log_line;
  } cases[] = {
      // 1000 bytes per 10 ms = 800 Kbps per burst.
      {"bursts every 10 ms", Regular(0, 10, 100, 1000), 500, 800,
       "Weighted modal pause is 10ms, count 99\n"},
      {"raised to the achieved rate", Regular(0, 10, 100, 1000), 900, 900,
       "Most likely pause is 10ms\n"},
      {"single entry", {{0, 1000}}, 500, 0, "Insufficient data to estimate line speed\n"},
      // Falls back to the mean gap (20 ms): 3000 bytes over 33 ms.
      {"no clear pause", scattered, 0, 727, "Estimating line speed from average pause [20]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    EXPECT_EQ(CalcLineSpeed(c.list, c.achieved), c.want);
    EXPECT_NE(log.Text().find(c.log_line), std::string::npos) << log.Text();
  }
}

TEST(LineSpeedTest, HistogramLine) {
  ScopedLogCapture log;
  CalcLineSpeed(Regular(0, 10, 100, 1000), 0);
  EXPECT_NE(log.Text().find("  10ms |  99 | ( 99000bytes)####################\n"),
            std::string::npos)
      << log.Text();
}

// 40 gaps of 10 ms at 10,000 bytes/ms, then 60 at 1,000 bytes/ms.
std::vector<DataTime> TwoSpeeds() {
  std::vector<DataTime> v = {{0, 1}};
  uint32_t ms = 0;
  for (int i = 0; i < 100; ++i) {
    ms += 10;
    v.push_back({ms, i < 40 ? 100'000u : 10'000u});
  }
  return v;
}

TEST(PercentileTest, Table) {
  struct Case {
    const char* name;
    int asked, threshold;
    int want_reported, want_speed;
  } cases[] = {
      {"asked percentile", 10, 0, 10, 80'000},
      {"asked 100th", 100, 0, 100, 36'800},
      {"asked beyond 100", 150, 0, 0, 0},
      // Mean over the fastest p % stays >= 50 Mbps up to p = 68.
      {"threshold", 0, 50, 68, 50'000},
      {"threshold never reached", 0, 100, 1, 80'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PercentileResult r;
    ASSERT_TRUE(CalcPercentiles(TwoSpeeds(), c.asked, c.threshold, &r));
    EXPECT_EQ(r.reported, c.want_reported);
    EXPECT_EQ(r.speed, c.want_speed);
    ASSERT_EQ(r.table.size(), 100u);
    EXPECT_EQ(r.table[39], 80'000);
    EXPECT_LT(r.table[40], 80'000);
  }
}

TEST(PercentileTest, NothingAskedKeepsPrevious) {
  PercentileResult r;
  r.reported = 7;
  EXPECT_FALSE(CalcPercentiles(TwoSpeeds(), 0, 0, &r));
  EXPECT_EQ(r.reported, 7);
  EXPECT_TRUE(r.table.empty());
}

TEST(PercentileTest, SteadyRateGivesFlatTableAndSla) {
  PercentileResult r;
  ASSERT_TRUE(CalcPercentiles(Regular(0, 10, 50, 1000), 50, 0, &r));
  for (int v : r.table) EXPECT_EQ(v, 800);
  EXPECT_EQ(r.sla_high, 800);
  EXPECT_EQ(r.sla_low, 800);
}

TEST(SlaFromPercentilesTest, Table) {
  std::vector<int32_t> ramp(100);
  for (int p = 1; p <= 100; ++p) ramp[p - 1] = p;
  struct Case {
    const char* name;
    std::vector<int32_t> table;
    int want_low, want_high;
  } cases[] = {
      {"full table", ramp, 85, 35},
      {"too short", {1, 2, 3, 4}, 0, 0},
      {"only high entries", std::vector<int32_t>(ramp.begin(), ramp.begin() + 10), 0, 7},
      {"missing", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int low = -1, high = -1;
    SlaFromPercentiles(c.table, &low, &high);
    EXPECT_EQ(low, c.want_low);
    EXPECT_EQ(high, c.want_high);
  }
}

TEST(SpeedAnalysisTest, RateOnBucketBoundFallsIntoThatBucket) {
  ScopedLogCapture log;
  // 625 bytes per ms is exactly 5,000,000 bit/s.
  LogSpeedAnalysis(Regular(0, 1, 11, 625), 5000, "Download");
  const std::string text = log.Text();
  EXPECT_NE(text.find("\nSpeed analysis - (Download)\n--------------\n"), std::string::npos);
  EXPECT_NE(text.find("Up to 5Mbps: count is 10. Speed 5.0Mbps, 100.0%\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Up to 10Mbps: count is 0. Speed 0.0Mbps, 0.0%\n"), std::string::npos);
  EXPECT_NE(text.find("Highest achieved = 5.0\n"), std::string::npos);
  EXPECT_NE(text.find("Max Effective Bandwidth: 5.000000\n"), std::string::npos) << text;
}

TEST(SpeedAnalysisTest, EmptyListLogsZeroEffectiveBandwidth) {
  ScopedLogCapture log;
  LogSpeedAnalysis({}, 0, "Upload");
  EXPECT_NE(log.Text().find("Max Effective Bandwidth: 0.000000\n"), std::string::npos);
  EXPECT_EQ(log.Text().find("nan"), std::string::npos);
}

TEST(EstimateSessionsTest, Table) {
  struct Case {
    int line, achieved, want;
  } cases[] = {
      {100'000, 30'000, 5},  // (130,000 / 30,000 = 4) + 4 / 3
      {30'000, 30'000, 2},  {0, 30'000, 1},
      {100'000, 0, 1},      {1'000'000, 1'000, kMaxEstimatedSessions},  // bounded, not 1334 threads
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.line << "/" << c.achieved);
    EXPECT_EQ(EstimateSessions(c.line, c.achieved), c.want);
  }
}

}  // namespace
}  // namespace ombrel::engine
