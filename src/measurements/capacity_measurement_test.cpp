#include "measurements/capacity_measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/capacity/capacity_handle.h"
#include "engine/core/engine_log.h"
#include "engine/core/run_context.h"
#include "measurements/page_capture_test_util.h"
#include "platform/wait_until_test_util.h"
#include "session/page_commands.h"

namespace ombrel::measurements {
namespace {

const std::string kInvalid =
    "%%010100040001020000The parameters used for the test are invalid. Please contact the test "
    "provider and report the issue.";

struct CapacityObjectFixture : testing::Test {
  std::unique_ptr<CCapacityTest> Make(const std::string& query) {
    engine::SetEngineLogSize(32000);
    session::TestRequest request = CollectingRequest(query, mutex, sent);
    auto test = std::make_unique<CCapacityTest>(request);
    test->TestTo = "127.0.0.1:1";
    return test;
  }
  bool Sent(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::find(sent.begin(), sent.end(), text) != sent.end();
  }
  std::mutex mutex;
  std::vector<std::string> sent;
};

TEST_F(CapacityObjectFixture, PageParametersBeyondTheirLimitsAreRefused) {
  const struct {
    const char* query;
    int want;
  } cases[] = {
      {"udppacketsize=1472&udpinitialbandwidth=1000000&udpmaxubandwidth=1000000", 0},
      {"udppacketsize=1473", -15},
      {"udpinitialbandwidth=1000001", -15},
      {"udpinitialubandwidth=2000000000", -15},  // x 8 would not fit
      {"udpmaxbandwidth=1000001", -15},
      {"udpmaxubandwidth=1000001", -15},
      {"confirmations=5&losswait=10000&significantloss=100&noloss=100", 0},
      {"confirmations=6", -15},
      {"losswait=10001", -15},
      {"significantloss=21474837", -15},  // x 100 would not fit
      {"noloss=101", -15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    {
      std::lock_guard lock(mutex);
      sent.clear();
    }
    auto t = Make(std::string("testtype=capacity&") + c.query);
    EXPECT_EQ(t->CreateTest("x"), c.want);
    EXPECT_EQ(Sent(kInvalid), c.want != 0);
    EXPECT_EQ(t->down_handle() != nullptr, c.want == 0);
  }
}

TEST_F(CapacityObjectFixture, ParametersReachBothHandles) {
  auto t = Make(
      "testtype=capacity&udppacketsize=500&udpinitialbandwidth=100"
      "&udpinitialubandwidth=50&udpmaxbandwidth=700&udpmaxubandwidth=300"
      "&confirmations=3&losswait=250&significantloss=4&noloss=0");
  ASSERT_EQ(t->CreateTest("x"), 0);
  EXPECT_TRUE(Sent("Test Init Entered"));
  EXPECT_EQ(t->GetState(), 1);
  engine::CapacityHandle* down = t->down_handle();
  engine::CapacityHandle* up = t->up_handle();
  ASSERT_TRUE(down && up);
  EXPECT_EQ(down->direction, engine::kCapacityDownstream);
  EXPECT_EQ(up->direction, engine::kCapacityUpstream);
  EXPECT_EQ(down->packet_size, 500);
  EXPECT_EQ(down->initial_kbps, 800);
  EXPECT_EQ(up->initial_kbps, 400);
  EXPECT_EQ(down->page_max_rate, 700);
  EXPECT_EQ(up->page_max_rate, 300);
  EXPECT_EQ(up->confirmations, 3);
  EXPECT_EQ(up->delay_after_loss, 250);
  EXPECT_EQ(up->significant_loss, 400);
  EXPECT_EQ(up->no_loss, 10) << "a no-loss threshold of 0 is 0.10 %";
  std::string audit;
  engine::GetEngineLog(&audit);
  EXPECT_NE(audit.find("\nCapacity Test Related Information\n----------------\nOmbrel Version: "),
            std::string::npos)
      << audit;
}

TEST_F(CapacityObjectFixture, NeitherDirectionAskedRunsBoth) {
  auto t = Make("testtype=capacity&dodownload=no&doupload=never");
  ASSERT_EQ(t->CreateTest("x"), 0);
  EXPECT_TRUE(t->run_down && t->run_up);
}

// ---------------------------------------------------------------------------
// Whole runs against a scripted engine.

struct DirectionScript {
  int end_state = engine::kStateComplete;
  int error = 0;
  int kbps = 1000;
  int qos = 987;
  int packet_size = 1000;
  std::vector<int32_t> attempted = {800'000, 960'000};
  std::vector<int32_t> achieved = {800'000, 955'000};
  std::vector<int32_t> loss = {0, 50};
  std::vector<engine::PacketRecord> records = {{1, 1000}, {2, 1000}};
};

class ScriptedDirection final : public CapacityDirectionEngine {
 public:
  ScriptedDirection(DirectionScript script, engine::RunContextRef run)
      : script_(std::move(script)), run_(std::move(run)) {}
  void Configure(const CapacityDirectionSettings& s) override { settings = s; }
  int Start() override {
    if (script_.end_state == engine::kStateFailed && run_) run_->last_error.store(script_.error);
    state_.store(script_.end_state);
    return 0;
  }
  int State(int* state) override {
    *state = state_.load();
    return 0;
  }
  int Progress(int* percent) override {
    *percent = 50;
    return 0;
  }
  int CurrentSpeed(int* kbps) override {
    *kbps = 900;
    return 0;
  }
  int CycleCount(int* count) override {
    *count = cycle_count.load();
    return 0;
  }
  int Cycle(int index, int* a, int* b, int* c) override {
    const auto i = static_cast<size_t>(index);
    if (i >= script_.attempted.size()) return engine::kErrInvalidParameter;
    *a = script_.attempted[i];
    *b = script_.achieved[i];
    *c = script_.loss[i];
    return 0;
  }
  int Results(int* kbps, int* qos) override {
    if (state_.load() != engine::kStateComplete) return engine::kErrTestBusy;
    *kbps = script_.kbps;
    *qos = script_.qos;
    return 0;
  }
  int PacketSize(int* bytes) override {
    *bytes = script_.packet_size;
    return 0;
  }
  int PacketRecords(int* count, const engine::PacketRecord** records) override {
    *count = static_cast<int>(script_.records.size());
    *records = script_.records.data();
    return 0;
  }
  int Cycles(const int32_t** a, const int32_t** b, const int32_t** c, int* count) override {
    *a = script_.attempted.data();
    *b = script_.achieved.data();
    *c = script_.loss.data();
    *count = static_cast<int>(script_.attempted.size());
    return 0;
  }
  void Terminate() override {}

  CapacityDirectionSettings settings;
  std::atomic<int> cycle_count{0};

 private:
  DirectionScript script_;
  engine::RunContextRef run_;
  std::atomic<int> state_{engine::kStateInitialising};
};

class ScriptedEngine final : public CapacityEngineAccess {
 public:
  DirectionScript down;
  DirectionScript up;
  int report_id = 77;
  int posts = 0;
  std::string posted_body_key;
  ScriptedDirection* made_up = nullptr;

  int Create(int direction, const std::string&, int, int,
             std::unique_ptr<CapacityDirectionEngine>* out) override {
    auto d = std::make_unique<ScriptedDirection>(direction == engine::kCapacityUpstream ? up : down,
                                                 engine::CurrentRun());
    if (direction == engine::kCapacityUpstream) made_up = d.get();
    *out = std::move(d);
    return 0;
  }
  int PostReport(engine::CapacityReport*, const char*, const char* key, int* id) override {
    ++posts;
    posted_body_key = key != nullptr ? key : "";
    *id = report_id;
    return 0;
  }
};

struct CapacityRunFixture : testing::Test {
  std::vector<std::string> Run(const std::string& query) {
    session::TestRequest request =
        CollectingRequest("testtype=capacity&testto=127.0.0.1:1&" + query, mutex, sent, &clock);
    {
      CCapacityTest test(request, engine);
      test.RunTest();
    }
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const std::string& m : sent) {
      if (m.starts_with("%%010100010401020023") && m != "%%010100010401020023100") continue;
      if (m == "%%010100010100000000") continue;
      if (m.starts_with("%%010100015001020000&ad=")) {
        out.push_back("audit");
        continue;
      }
      out.push_back(m);
    }
    return out;
  }

  YieldingClock clock;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::mutex mutex;
  std::vector<std::string> sent;
};

const std::string kStart = "%%010100010100020000";
const std::string kHundred = "%%010100010401020023100";
const std::string kResult = "%%010100010701020000100";
const std::string kNext = "%%010100010101020000";
const std::string kRepid = "%%030100012001020000&repid=";
const std::string kHead = "Test Init Entered";
const std::string kDown = "Down Handle Deleted";
const std::string kUp = "Upstream Handle Deleted";

DirectionScript Failing(int error) {
  DirectionScript s;
  s.end_state = engine::kStateFailed;
  s.error = error;
  return s;
}

TEST_F(CapacityRunFixture, Outcomes) {
  DirectionScript unknown_qos;
  unknown_qos.qos = -1;
  unknown_qos.achieved = {800'000, -1};
  const std::string no_data =
      "%%010100050001020000There is no data available for the test. Please contact the test "
      "provider and report the issue.";
  const struct {
    const char* name;
    const char* query;
    DirectionScript down;
    DirectionScript up;
    int report_id;
    std::vector<std::string> want;
  } cases[] = {
      {"both directions, each with its completion message",
       "",
       {},
       unknown_qos,
       77,
       {kHead, kStart, kHundred, kResult + "&dir=down&bw=1000&qos=98&fps=1000&pps=120&init=01",
        kNext, kHundred, kResult + "&dir=up&bw=1000&qos=0&fps=1000&pps=0", "audit", kRepid + "77",
        kDown, kUp}},
      {"downstream only, the post fails",
       "doupload=no",
       {},
       {},
       -1,
       {kHead, kStart, kHundred, kResult + "&dir=down&bw=1000&qos=98&fps=1000&pps=120", "audit",
        kRepid + "-1", kDown, kUp}},
      {"a failed last direction keeps the earlier result text out of its message",
       "doupload=yes",
       {},
       Failing(engine::kErrNoData),
       77,
       {kHead, kStart, kHundred, kResult + "&dir=down&bw=1000&qos=98&fps=1000&pps=120&init=01",
        kNext, kHundred, kResult + "&dir=down&bw=1000&qos=98&fps=1000&pps=120", no_data, "audit",
        kRepid + "77", kDown, kUp}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      sent.clear();
    }
    engine->down = c.down;
    engine->up = c.up;
    engine->report_id = c.report_id;
    EXPECT_EQ(Run(c.query), c.want);
  }
}

TEST_F(CapacityRunFixture, GroupIdBringsTheConnectionDetails) {
  const std::vector<std::string> out = Run("doupload=no&groupid=12");
  ASSERT_GE(out.size(), 3u);
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::string& m) {
    return m.starts_with("%%030100012001020000repid=77&gid=12&ct=") && m.ends_with("&pxy=0");
  }));
  EXPECT_EQ(engine->posts, 1);
}

// The cycle text: the newest stream once, then nothing until another one.
TEST(CapacityCycleText, NewestStreamOnceThenNothing) {
  std::mutex mutex;
  std::vector<std::string> sent;
  auto engine = std::make_shared<ScriptedEngine>();
  session::TestRequest request =
      CollectingRequest("testtype=capacity&udppacketsize=1000", mutex, sent);
  CCapacityTest test(request, engine);
  ASSERT_EQ(test.CreateTest("x"), 0);
  ASSERT_EQ(test.StartTest(), 0);
  // The first poll lets the run start; both scripted directions end at once,
  // leaving the upstream one current.
  platform::testing_support::WaitUntil([&] { return test.GetState() != engine::kStateTesting; },
                                       5000);
  ASSERT_EQ(test.GetDirectionLetter(), "u");
  ScriptedDirection* up = engine->made_up;
  up->cycle_count.store(2);
  EXPECT_EQ(test.GetCycleText(), "&tc=2&tbw=960000&abw=955000&ls=0.50&tpktps=120&apktps=119");
  EXPECT_EQ(test.GetCycleText(), "");
  up->cycle_count.store(1);
  EXPECT_EQ(test.GetCycleText(), "&tc=1&tbw=800000&abw=800000&ls=0.00&tpktps=100&apktps=100");
}

}  // namespace
}  // namespace ombrel::measurements
