// The capacity search against scripted lines: each stream's outcome comes
// from a function of its rate, so the rates the search tries, the round's
// result and its log lines can be checked exactly.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/capacity/capacity_handle.h"
#include "engine/core/engine_clock.h"
#include "engine/speed/log_capture_test_util.h"
#include "platform/clock.h"

namespace ombrel::engine {
namespace {

constexpr int kSize = 1000;

// What a line does to a stream of `rate` bytes/s.
struct Outcome {
  bool valid = true;
  int32_t loss = 0;
  bool server_error = false;
  // Elapsed receive time as a share of the stream length, in percent.
  int elapsed_percent = 100;
};
using Line = std::function<Outcome(int64_t rate)>;

// A line of `capacity` bytes/s that drops what exceeds it.
Line Bottleneck(int64_t capacity) {
  return [capacity](int64_t rate) {
    Outcome o;
    if (rate > capacity) o.loss = static_cast<int32_t>((rate - capacity) * 10000 / rate);
    return o;
  };
}

class CapacitySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEngineClock(&clock_);
    ASSERT_EQ(CreateCapacityTest(kCapacityDownstream, &h_, "127.0.0.1", kSize, 0, 0), 0);
    SetCapacityTestOptions(h_, 0, 0, 500, 10);  // significant 5 %, no loss 0.1 %
    h_->max_transfer = 1'000'000'000;
    PublishState(h_, kStateTesting);
  }
  void TearDown() override {
    DestroyCapacityTest(h_);
    SetEngineClock(nullptr);
  }
  void Use(Line line) {
    h_->stream_runner = [this, line](CapacityHandle* h) {
      const int64_t rate = int64_t{h->pkts_per_sec} * h->packet_size;
      rates_.push_back(rate);
      const Outcome o = line(rate);
      h->stream.valid = o.valid;
      h->stream.server_error = o.server_error;
      if (!o.valid) return;
      h->stream.loss = o.loss;
      h->stream.elapsed_ms = h->stream_length * static_cast<uint32_t>(o.elapsed_percent) / 100;
      const uint64_t sent = uint64_t{h->tot_pkts} * h->packet_size;
      h->stream.bytes = static_cast<uint32_t>(sent * static_cast<uint64_t>(10000 - o.loss) / 10000);
      if (h->stream.bytes == 0) h->stream.elapsed_ms = 0;
    };
  }
  std::string Log() const { return log_.Text(); }

  platform::FakeClock clock_;
  ScopedLogCapture log_;
  CapacityHandle* h_ = nullptr;
  std::vector<int64_t> rates_;
};

// Rates a round tries and the result it settles on, for lines that make
// every branch of the search decide.
TEST_F(CapacitySearchTest, RoundDecisions) {
  struct Case {
    const char* name;
    Line line;
    int64_t start;
    int64_t max;
    std::vector<int64_t> rates;  // bytes/s of each stream (whole packets)
    int32_t result;
    const char* log;
  };
  const Case cases[] = {
      {"rises by a fifth while loss-free, ends at the lowest lossy rate",
       Bottleneck(100'000),
       50'000,
       10'000'000,
       {50'000, 60'000, 72'000, 86'000, 103'000, 124'000},
       124'416,
       "MinBwWithLoss = 995328\n"},
      {"loss equal to the no-loss threshold is loss-free",
       [](int64_t r) {
         return Outcome{true, r > 60'000 ? 10000 : 10};
       },
       50'000,
       10'000'000,
       {50'000, 60'000, 72'000},
       36'000,
       "MaxBwWithNoLoss = 480000\n"},
      {"loss equal to the significant threshold is lossy",
       [](int64_t) {
         return Outcome{true, 500};
       },
       64'000,
       10'000'000,
       {64'000, 32'000, 16'000, 8'000, 4'000, 2'000, 1'000},
       -1,
       "Packet rate too low"},
      {"a loss-free stream at the maximum rate ends the round there",
       Bottleneck(1'000'000),
       90'000,
       100'000,
       {90'000, 100'000},
       100'000,
       "Bandwidth limit reached (800000bps)\n"},
      {"no answer at all, before any loss-free rate: on at a quarter of the rate",
       [](int64_t r) {
         return Outcome{true, r >= 40'000 ? 10000 : 0};
       },
       40'000,
       10'000'000,
       {40'000, 10'000, 12'000, 14'000, 17'000, 20'000, 24'000, 29'000, 35'000},
       35'830,
       "MaxBwWithNoLoss = 80000\n"},
      {"no answer at all after a loss-free rate: ends at half the lost rate",
       [](int64_t r) {
         return Outcome{true, r >= 60'000 ? 10000 : 0};
       },
       50'000,
       10'000'000,
       {50'000, 60'000},
       30'000,
       "MinBwWithLoss = 240000\n"},
      {"a refused stream is charged at nine tenths of its rate",
       [](int64_t r) {
         return r > 70'000 ? Outcome{false, 0, true} : Outcome{};
       },
       50'000,
       10'000'000,
       {50'000, 60'000, 72'000},
       64'800,
       "Cannot measure bandwidth - the server does not support testing this fast\n"},
      {"a slightly lossy stream after a loss-free one still rises by a fifth",
       [](int64_t r) {
         return Outcome{true, r >= 60'000 ? (r >= 70'000 ? 1000 : 100) : 0};
       },
       50'000,
       10'000'000,
       {50'000, 60'000, 72'000},
       72'000,
       "MaxBwWithSlightLoss = 480000\n"},
      {"a stream that arrives late ends the round at its rate",
       [](int64_t r) {
         return Outcome{true, 0, false, r >= 60'000 ? 130 : 100};
       },
       50'000,
       10'000'000,
       {50'000, 60'000},
       60'000,
       "Buffering or device limit detected. Elapsed stream time (2600ms) exceeds max stream "
       "time (2500ms)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rates_.clear();
    h_->bandwidth_limit_reached = false;
    PublishState(h_, kStateTesting);
    Use(c.line);
    const std::string before = Log();
    const int32_t result = CapacityPretest(h_, c.start, c.max);
    const std::string log = Log().substr(before.size());
    EXPECT_EQ(rates_, c.rates);
    if (c.result > 0) {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST_F(CapacitySearchTest, FiftyCyclesWithoutAResultEndTheRound) {
  Use(Bottleneck(INT32_MAX));
  const int32_t result = CapacityPretest(h_, 1'000, kMaxRate);
  EXPECT_EQ(rates_.size(), static_cast<size_t>(kMaxRoundCycles));
  EXPECT_NE(Log().find("Capacity Pre-test iteration limit reached. Check initial bandwidth\n"),
            std::string::npos);
  EXPECT_GT(result, rates_.back());
}

TEST_F(CapacitySearchTest, ARateBelowOnePacketASecondFailsWithAnError) {
  Use(Bottleneck(1'000'000));
  CapacityPretest(h_, kSize - 1, 10'000'000);
  EXPECT_TRUE(rates_.empty());
  EXPECT_EQ(LoadState(h_->State), kStateFailed);
  int progress = 0;
  EXPECT_LT(GetCapacityTestProgress(h_, &progress), 0) << "a failed test never reads No Error";
}

TEST_F(CapacitySearchTest, EveryStreamLeavesACycleForThePage) {
  Use(Bottleneck(100'000));
  CapacityPretest(h_, 50'000, 10'000'000);
  int count = 0;
  ASSERT_EQ(GetCapacityTestCycleCount(h_, &count), 0);
  ASSERT_EQ(count, static_cast<int>(rates_.size()));
  for (int i = 0; i < count; ++i) {
    int attempted = 0, achieved = 0, loss = 0;
    ASSERT_EQ(GetCapacityTestCycle(h_, i, &attempted, &achieved, &loss), 0);
    // The rate in whole packets a second is what was sent.
    EXPECT_NEAR(attempted, 8 * rates_[static_cast<size_t>(i)], 8 * kSize);
    // A lossy stream achieves about what the line carries.
    if (loss > 0) {
      EXPECT_NEAR(achieved, 800000, 8000);
    }
  }
  EXPECT_EQ(GetCapacityTestCycle(h_, count, nullptr, nullptr, nullptr), kErrInvalidParameter);
  int progress = 0;
  ASSERT_EQ(GetCapacityTestProgress(h_, &progress), 0);
  EXPECT_EQ(progress, std::min(75, 10 * count));
}

TEST_F(CapacitySearchTest, TheTransferLimitShortensAStream) {
  Use(Bottleneck(1'000'000));
  h_->max_transfer = 50 * kSize;  // 50 packets
  h_->pkts_per_sec = 100;
  h_->stream_length = kPretestStreamMs;
  h_->final_stream = false;
  ASSERT_TRUE(RunStream(h_));
  EXPECT_EQ(h_->tot_pkts, 50u);
  EXPECT_EQ(h_->stream_length, 500u);
  EXPECT_EQ(h_->max_stream_time, 625u);
  EXPECT_NE(
      Log().find("Stream length reduced from 2000ms to 500ms by max transfer bytes (50000)\n"),
      std::string::npos);
}

TEST_F(CapacitySearchTest, ProgressFollowsTheTicketThenTheStreamsThenTheFinalStream) {
  const int64_t now = clock_.NowMs();
  h_->ticket_delay.store(2000);
  h_->ticket_start.store(now - 500);
  int p = 0;
  GetCapacityTestProgress(h_, &p);
  EXPECT_EQ(p, 25);
  h_->ticket_delay.store(0);
  h_->streams_run.store(9);
  GetCapacityTestProgress(h_, &p);
  EXPECT_EQ(p, 75);
  h_->final_running.store(true);
  h_->final_start.store(now - 2000);
  GetCapacityTestProgress(h_, &p);
  EXPECT_EQ(p, 87);
  h_->final_start.store(now - 9000);
  GetCapacityTestProgress(h_, &p);
  EXPECT_EQ(p, 100);
}

TEST(CapacityOptions, ValuesKeepTheirDefaultsUnlessPositiveAndLossesStayOrdered) {
  CapacityHandle* h = nullptr;
  ASSERT_EQ(CreateCapacityTest(kCapacityUpstream, &h, "127.0.0.1", 20, 100, -1), 0);
  int size = 0;
  GetCapacityTestPacketSize(h, &size);
  EXPECT_EQ(size, 46) << "room for the sequence number";
  SetCapacityTestOptions(h, 0, -1, 100, 300);
  EXPECT_EQ(h->confirmations, kDefaultConfirmations);
  EXPECT_EQ(h->delay_after_loss, kDefaultDelayAfterLossMs);
  EXPECT_EQ(h->no_loss, 300);
  EXPECT_EQ(h->significant_loss, 300);
  EXPECT_EQ(GetCapacityTestCycle(h, 0, nullptr, nullptr, nullptr), kErrNoData);
  int kbps = 0;
  EXPECT_EQ(GetCapacityTestResults(h, &kbps, nullptr), -1) << "not run yet";
  DestroyCapacityTest(h);
  EXPECT_EQ(GetCapacityTestState(nullptr, &size), kErrInvalidHandle);
  EXPECT_EQ(size, 0);
}

}  // namespace
}  // namespace ombrel::engine
