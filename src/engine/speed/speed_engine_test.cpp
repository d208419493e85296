#include "engine/speed/speed_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_clock.h"
#include "engine/core/handle.h"
#include "engine/core/run_context.h"
#include "engine/speed/log_capture_test_util.h"
#include "engine/speed/speed_handle.h"
#include "platform/clock.h"

namespace ombrel::engine {
namespace {

struct HandleFixture : testing::Test {
  void SetUp() override { ASSERT_EQ(CreateSpeedTest(kSpeedDownload, &h, "127.0.0.1:1", 0, 0), 0); }
  void TearDown() override {
    if (h != nullptr) DestroySpeedTest(h);
  }
  SpeedTestHandle* h = nullptr;
};

TEST_F(HandleFixture, CreateDefaults) {
  EXPECT_EQ(h->test_length, 8000);
  EXPECT_EQ(h->transfer_limit, 102'000'000u);
  EXPECT_EQ(h->rtt_before, 5);
  EXPECT_EQ(h->rtt_after, 0);
  EXPECT_EQ(h->session_count, 1);
  int state = 0;
  EXPECT_EQ(GetSpeedTestState(h, &state), 0);
  EXPECT_EQ(state, kStateInitialising);
}

// Every call refuses a null handle and a handle of another kind.
TEST(SpeedHandleCheckTest, InvalidHandles) {
  SpeedTestHandle other;
  other.Magic = kMagicCapacity;
  int i = 0;
  const int32_t* list = nullptr;
  const DataTime* times = nullptr;
  const uint32_t* bytes = nullptr;
  uint32_t counter = 0;
  int64_t total = 0;
  const std::vector<std::pair<const char*, std::function<int(SpeedTestHandle*)>>> calls = {
      {"buffers", [](SpeedTestHandle* x) { return SetSpeedTestBufferSizes(x, 1, 1); }},
      {"transport", [](SpeedTestHandle* x) { return SetSpeedTestTransport(x, 1); }},
      {"rtt counts", [](SpeedTestHandle* x) { return SetSpeedTestRttCounts(x, 1, 1); }},
      {"percentile", [](SpeedTestHandle* x) { return SetSpeedTestPercentile(x, 1, 1); }},
      {"sessions", [](SpeedTestHandle* x) { return SetSpeedTestSessions(x, 1, 1); }},
      {"start", [](SpeedTestHandle* x) { return StartSpeedTest(x, 0); }},
      {"destroy", [](SpeedTestHandle* x) { return DestroySpeedTest(x); }},
      {"progress", [&](SpeedTestHandle* x) { return GetSpeedTestProgress(x, &i); }},
      {"current", [&](SpeedTestHandle* x) { return GetSpeedTestCurrentSpeed(x, &i); }},
      {"bandwidth", [&](SpeedTestHandle* x) { return GetSpeedTestBandwidth(x, &i, &i); }},
      {"line", [&](SpeedTestHandle* x) { return GetSpeedTestLineSpeed(x, &i, &i, &i); }},
      {"route", [&](SpeedTestHandle* x) { return GetSpeedTestRouteSpeed(x, &i); }},
      {"ratio", [&](SpeedTestHandle* x) { return GetSpeedTestRouteRatio(x, &i); }},
      {"shortfall", [&](SpeedTestHandle* x) { return GetSpeedTestRouteShortfall(x, &i); }},
      {"rtt", [&](SpeedTestHandle* x) { return GetSpeedTestRtt(x, &i, &i, &i, &list, &i); }},
      {"sla", [&](SpeedTestHandle* x) { return GetSpeedTestSla(x, &i, &i); }},
      {"pct", [&](SpeedTestHandle* x) { return GetSpeedTestPercentiles(x, &i, &i, &list, &i); }},
      {"used", [&](SpeedTestHandle* x) { return GetSpeedTestSessions(x, &i); }},
      {"http", [&](SpeedTestHandle* x) { return GetSpeedTestHttpUsed(x, &i); }},
      {"times", [&](SpeedTestHandle* x) { return GetSpeedTestDataTimes(x, &times, &i); }},
      {"mtu", [&](SpeedTestHandle* x) { return GetSpeedTestMtu(x, &i); }},
      {"down detail",
       [&](SpeedTestHandle* x) { return GetSpeedTestDownloadDetail(x, &i, &list, &bytes); }},
      {"up detail",
       [&](SpeedTestHandle* x) { return GetSpeedTestUploadDetail(x, &i, &list, &bytes); }},
      {"counter",
       [&](SpeedTestHandle* x) { return GetSpeedTestTcpCounter(x, "tcprxts", &counter); }},
      {"total", [&](SpeedTestHandle* x) { return GetSpeedTestTotalBytes(x, &total); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(nullptr), kErrInvalidHandle);
    EXPECT_EQ(call(&other), kErrInvalidHandle);
  }
  int state = 7;
  EXPECT_EQ(GetSpeedTestState(&other, &state), kErrInvalidHandle);
  EXPECT_EQ(state, 0);
}

TEST_F(HandleFixture, TransportOutOfRangeKeepsOld) {
  EXPECT_EQ(SetSpeedTestTransport(h, 1), 0);
  EXPECT_EQ(SetSpeedTestTransport(h, 3), kErrInvalidParameter);
  EXPECT_EQ(h->transport, 1);
}

// Every count, size and length a caller names is refused beyond its limit and
// leaves the handle as it was; the limit itself is accepted.
TEST_F(HandleFixture, RequestsBeyondTheLimitsAreRefused) {
  struct Case {
    const char* name;
    std::function<int(int)> set;
    int limit;
  };
  const Case cases[] = {
      {"receive buffer", [this](int v) { return SetSpeedTestBufferSizes(h, v, 0); },
       kMaxSpeedSocketBuffer},
      {"send buffer", [this](int v) { return SetSpeedTestBufferSizes(h, 0, v); },
       kMaxSpeedSocketBuffer},
      {"rtt before", [this](int v) { return SetSpeedTestRttCounts(h, v, 0); }, kMaxSpeedRttCount},
      {"rtt after", [this](int v) { return SetSpeedTestRttCounts(h, 0, v); }, kMaxSpeedRttCount},
      {"sessions", [this](int v) { return SetSpeedTestSessions(h, 1, v); }, kMaxSpeedSessions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.set(c.limit), 0);
    EXPECT_EQ(c.set(c.limit + 1), kErrInvalidParameter);
    EXPECT_EQ(c.set(INT32_MAX), kErrInvalidParameter);
  }
  // The refused calls changed nothing that the accepted ones had set.
  EXPECT_EQ(h->rtt_after, kMaxSpeedRttCount);
  EXPECT_EQ(h->session_count, kMaxSpeedSessions);

  SpeedTestHandle* other = nullptr;
  EXPECT_EQ(CreateSpeedTest(kSpeedDownload, &other, "127.0.0.1:1", kMaxSpeedTestLengthMs + 1, 0),
            kErrInvalidParameter);
  EXPECT_EQ(other, nullptr);
  ASSERT_EQ(CreateSpeedTest(kSpeedDownload, &other, "127.0.0.1:1", kMaxSpeedTestLengthMs, 0), 0);
  DestroySpeedTest(other);
}

TEST_F(HandleFixture, ResultGetterRule) {
  struct Case {
    const char* name;
    int state;
    int has_results;
    int last_error;
    int want;
  } cases[] = {
      {"testing", kStateTesting, 0, 0, kErrTestBusy},
      {"initialising", kStateInitialising, 0, 0, kErrTestBusy},
      {"terminated without results", kStateTerminated, 0, 0, kErrNoData},
      {"failed", kStateFailed, 0, kErrServerBusy, kErrServerBusy},
      {"complete", kStateComplete, 1, 0, kErrNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h->State = c.state;
    h->HasResults = c.has_results;
    h->LastError = c.last_error;
    h->achieved_kbps = 1234;
    int kbps = -99, qos = -99;
    EXPECT_EQ(GetSpeedTestBandwidth(h, &kbps, &qos), c.want);
    EXPECT_EQ(kbps, c.want == 0 ? 1234 : -99);
  }
  h->State = kStateInitialising;
}

TEST_F(HandleFixture, ProgressTable) {
  struct Case {
    const char* name;
    int span, length, delay;
    int64_t waited;
    int want;
  } cases[] = {
      {"half way", 4000, 8000, 0, 0, 50},
      {"rounds to nearest", 1, 200, 0, 0, 1},  // 0.5 % rounds up
      {"never beyond 100", 9000, 8000, 0, 0, 100},
      {"ticket wait", 4000, 8000, 2000, 500, 25},
      {"ticket wait over", 0, 8000, 2000, 5000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h->data_span = c.span;
    h->run_length = c.length;
    h->ticket_delay = c.delay;
    h->ticket_start = platform::NowMs() - c.waited;
    int percent = -1;
    EXPECT_EQ(GetSpeedTestProgress(h, &percent), 0);
    EXPECT_EQ(percent, c.want);
  }
  h->ticket_delay = 0;
  h->State = kStateFailed;
  h->LastError = kErrServerUnreachable;
  int percent = -1;
  EXPECT_EQ(GetSpeedTestProgress(h, &percent), kErrServerUnreachable);
  h->State = kStateInitialising;
}

TEST(CombineRttSetsTest, Table) {
  RttSet before{{10, -1, 30}, 10, 20, 30, 0};
  RttSet after{{5, 15}, 5, 10, 15, 0};
  RttSet failed{{-1, -1}, -1, -1, -1, 0};
  EXPECT_FALSE(CombineRttSets(before, std::nullopt));
  EXPECT_FALSE(CombineRttSets(std::nullopt, after));

  auto both = CombineRttSets(before, after);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->samples, (std::vector<int32_t>{10, -1, 30, 5, 15}));
  EXPECT_EQ(both->minimum, 5);
  EXPECT_EQ(both->maximum, 30);
  EXPECT_EQ(both->average, 15);  // failed connects do not pull the mean down
  EXPECT_EQ(both->route_speed, 104856);

  auto none = CombineRttSets(failed, failed);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->minimum, -1);
  EXPECT_EQ(none->average, -1);
  EXPECT_EQ(none->route_speed, 0);
}

TEST(MergeSessionMetricsTest, SumsCountersAndMergesDetail) {
  speed::AcmMetrics a, b;
  b.mtu = 1500;
  a.send[0] = 3;
  b.send[0] = 4;
  b.receive[13] = UINT32_MAX;
  a.receive[13] = 9;
  a.download_detail = {3, {10, 20, 30}, {1, 2, 3}};
  b.download_detail = {2, {20, 40}, {5, 7}};
  const speed::AcmMetrics m = MergeSessionMetrics({&a, &b});
  EXPECT_EQ(m.mtu, 1500u);  // the first non-zero one
  EXPECT_EQ(m.send[0], 7u);
  EXPECT_EQ(m.receive[13], UINT32_MAX);  // saturates rather than wraps
  EXPECT_EQ(m.download_detail.size, 5u);
  EXPECT_EQ(m.download_detail.ms, (std::vector<int32_t>{10, 20, 30, 40}));
  EXPECT_EQ(m.download_detail.bytes, (std::vector<uint32_t>{1, 7, 3, 7}));
}

TEST_F(HandleFixture, UploadSamplesAreBoundedByTheArray) {
  h->run_length = 100;
  AllocateSpeedSessions(h, 1);
  ScopedLogCapture log;
  const speed::UploadSample samples[] = {
      {0, 10}, {99, 5}, {100, 7}, {0xFFFFFFFFu, 1}, {99, UINT32_MAX}};
  EXPECT_EQ(AddUploadSamples(h, samples, 5), 2);
  EXPECT_EQ(h->per_ms[0].load(), 10u);
  EXPECT_EQ(h->per_ms[99].load(), UINT32_MAX);
  EXPECT_NE(log.Text().find("Upload report: 2 samples outside the 100 ms test ignored\n"),
            std::string::npos);
}

TEST_F(HandleFixture, UploadReportsAccountForNoMoreThanWasSent) {
  AllocateSpeedSessions(h, 1);
  SpeedSession* s = h->sessions[0].get();
  s->bytes_moved = 100;
  ScopedLogCapture log;
  // Over two parts of one report: what is left of the sent bytes shrinks.
  const speed::UploadSample first[] = {{0, 30}, {1, 50}};
  const speed::UploadSample second[] = {{2, 15}, {3, UINT32_MAX}, {4, 9}};
  const auto a = LimitToSent(s, first, 2);
  EXPECT_EQ(a, (std::vector<speed::UploadSample>{{0, 30}, {1, 50}}));
  EXPECT_EQ(log.Text().find("Upload report: more than"), std::string::npos);
  const auto b = LimitToSent(s, second, 3);
  EXPECT_EQ(b, (std::vector<speed::UploadSample>{{2, 15}, {3, 5}, {4, 0}}));
  EXPECT_NE(log.Text().find("Upload report: more than the 100 bytes sent; the excess is ignored\n"),
            std::string::npos);
}

TEST_F(HandleFixture, UnreachableServerFails) {
  // Port 1 on loopback refuses connections: the configuration request fails.
  ScopedLogCapture log;
  ASSERT_EQ(StartSpeedTest(h, 1), 0);
  int state = 0;
  GetSpeedTestState(h, &state);
  EXPECT_EQ(state, kStateFailed);
  EXPECT_EQ(GetLastTestError(), kErrServerUnreachable);
  EXPECT_NE(log.Text().find("\nFailed to get configuration of server '127.0.0.1'\n"),
            std::string::npos);
  // A finished run can be started again.
  ASSERT_EQ(StartSpeedTest(h, 1), 0);
  GetSpeedTestState(h, &state);
  EXPECT_EQ(state, kStateFailed);
}

}  // namespace
}  // namespace ombrel::engine

namespace ombrel::engine {
namespace {

// A handle belongs to the run that created it: its failure lands in that run
// and in the handle, never in another run that fails differently meanwhile.
TEST(SpeedRunTest, FailureStaysWithTheCreatingRun) {
  ScopedLogCapture log;
  RunContextRef mine = NewRunContext();
  SpeedTestHandle* h = nullptr;
  {
    ScopedRun attached(mine);
    ASSERT_EQ(CreateSpeedTest(kSpeedDownload, &h, "127.0.0.1:1", 0, 0), 0);
  }
  std::thread other([] {
    ScopedRun attached(NewRunContext());
    SetLastTestError(kErrServerBusy);
    EXPECT_EQ(GetLastTestError(), kErrServerBusy);
  });
  // Started from a thread outside the run: the worker still works for it.
  ASSERT_EQ(StartSpeedTest(h, 1), 0);
  other.join();
  int state = 0;
  GetSpeedTestState(h, &state);
  EXPECT_EQ(state, kStateFailed);
  EXPECT_EQ(mine->last_error.load(), kErrServerUnreachable);
  int kbps = 0, qos = 0;
  EXPECT_EQ(GetSpeedTestBandwidth(h, &kbps, &qos), kErrServerUnreachable);
  EXPECT_EQ(log.Text().find("Getting Configuration"), std::string::npos)
      << "the worker logged into the starter's capture, not its run";
  DestroySpeedTest(h);
}

}  // namespace
}  // namespace ombrel::engine

namespace ombrel::engine {
namespace {

// The ticket wait's progress is read on the engine's clock, so stepping a
// fake clock steps the percent.
TEST(SpeedClockTest, TicketProgressFollowsTheEngineClock) {
  platform::FakeClock clock;
  SetEngineClock(&clock);
  SpeedTestHandle* h = nullptr;
  ASSERT_EQ(CreateSpeedTest(kSpeedDownload, &h, "127.0.0.1:1", 0, 0), 0);
  h->ticket_delay = 2000;
  h->ticket_start = clock.NowMs();
  struct Step {
    int64_t advance;
    int want;
  } steps[] = {{0, 0}, {500, 25}, {1000, 75}, {5000, 100}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.advance);
    clock.Advance(s.advance);
    int percent = -1;
    EXPECT_EQ(GetSpeedTestProgress(h, &percent), 0);
    EXPECT_EQ(percent, s.want);
  }
  SetEngineClock(nullptr);
  DestroySpeedTest(h);
}

}  // namespace
}  // namespace ombrel::engine

namespace ombrel::engine {
namespace {

// A waiter learns of a state change when it happens, not at its time limit.
TEST(SpeedStateWaitTest, ChangeWakesTheWaiter) {
  SpeedTestHandle* h = nullptr;
  ASSERT_EQ(CreateSpeedTest(kSpeedDownload, &h, "127.0.0.1:1", 0, 0), 0);
  std::thread worker([h] { PublishState(h, kStateComplete); });
  int state = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitSpeedTestState(h, kStateInitialising, 60000, &state), 0);
  EXPECT_EQ(state, kStateComplete);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  worker.join();
  // No change within the limit: the state as it stands.
  EXPECT_EQ(WaitSpeedTestState(h, kStateComplete, 10, &state), 0);
  EXPECT_EQ(state, kStateComplete);
  EXPECT_EQ(WaitSpeedTestState(nullptr, 0, 10, &state), kErrInvalidHandle);
  EXPECT_EQ(state, 0);
  DestroySpeedTest(h);
}

}  // namespace
}  // namespace ombrel::engine
