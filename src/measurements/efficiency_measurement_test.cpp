#include "measurements/efficiency_measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_log.h"
#include "engine/core/run_context.h"
#include "engine/speed/speed_handle.h"
#include "measurements/page_capture_test_util.h"
#include "session/message_format.h"
#include "session/page_commands.h"

namespace ombrel::measurements {
namespace {

using engine::SpeedResult;

TEST(LineToAchievedTextTest, Table) {
  struct Case {
    int line;
    int achieved;
    const char* want;
  } cases[] = {
      {9000, 8000, "1"},
      {25000, 8000, "3"},
      {7000, 8000, "0"},
      // Nothing moved, or no line speed was found: no ratio, and no division.
      {9000, 0, "error"},
      {0, 0, "error"},
      {9000, -1, "error"},
      {-1, 8000, "error"},
      {2147483647, 1, "2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + "/" + std::to_string(c.achieved));
    EXPECT_EQ(LineToAchievedText(c.line, c.achieved), c.want);
  }
}

// Parameters as the real engine's handle takes them.
struct EfficiencyObjectFixture : testing::Test {
  std::unique_ptr<CEfficiencyTest> Make(const std::string& query) {
    engine::SetEngineLogSize(32000);  // as the run of a test sets it
    session::TestRequest request = CollectingRequest(query, mutex, sent);
    auto test = std::make_unique<CEfficiencyTest>(request);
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

TEST_F(EfficiencyObjectFixture, DefaultsRunTwoFixedSessionsWithFallback) {
  auto t = Make("testtype=efficiency");
  ASSERT_EQ(t->CreateTest("x"), 0);
  EXPECT_EQ(t->GetState(), 1);
  engine::SpeedTestHandle* h = t->download_handle();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->direction, engine::kSpeedDownload);
  EXPECT_EQ(h->transport, engine::kTransportSocketThenHttp);
  EXPECT_EQ(h->use_session_count, 1);
  EXPECT_EQ(h->session_count, 2);
  EXPECT_EQ(h->rtt_before, 3);
  EXPECT_EQ(h->rtt_after, 2);
  EXPECT_EQ(h->test_length, 8000);
  EXPECT_EQ(t->final_report, "no");
  std::string audit;
  engine::GetEngineLog(&audit);
  EXPECT_NE(audit.find("\nSpeed Test Audit\n----------------\nOmbrel Version: "),
            std::string::npos);
  EXPECT_NE(audit.find("Duration: 8000ms\nReceive Buffer: 65535\nSend Buffer: 65535\n"
                       "Up Test Type: socket\nDown Test Type: socket\n"
                       "App or Cap: app (app = application, end = capacity)\n"
                       "Down Sessions: 2\nUp Sessions: 1\nRTT Before: 3\nRTT After Down: 2\n"
                       "RTT After Up: 3\n----------------\n\n"),
            std::string::npos)
      << audit;
}

TEST_F(EfficiencyObjectFixture, PageParameters) {
  const std::string invalid =
      "%%010100040001020000The parameters used for the test are invalid. Please contact the test "
      "provider and report the issue.";
  struct Case {
    const char* query;
    int want;
    int transport;
    int sessions;
  } cases[] = {
      {"downtype=http", 0, engine::kTransportHttp, 2},
      {"downtype=Socket", 0, engine::kTransportHttp, 2},
      // 0 leaves the count to the engine's pre-test.
      {"numsockets=0", 0, engine::kTransportSocketThenHttp, 0},
      {"numsockets=64&testtime=120000&recbuff=16777216&rttnumtests1=100&rttnumtests2=100", 0,
       engine::kTransportSocketThenHttp, 64},
      {"numsockets=65", -15, 0, 0},
      {"testtime=120001", -15, 0, 0},
      {"recbuff=16777217", -15, 0, 0},
      {"sendbuff=2000000000", -15, 0, 0},
      {"rttnumtests1=101", -15, 0, 0},
      {"rttnumtests2=2000000000", -15, 0, 0},
      // The upload figures are only printed in the audit.
      {"numusockets=2000000000&rttnumtests=2000000000", 0, engine::kTransportSocketThenHttp, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    {
      std::lock_guard lock(mutex);
      sent.clear();
    }
    auto t = Make(std::string("testtype=efficiency&") + c.query);
    EXPECT_EQ(t->CreateTest("x"), c.want);
    EXPECT_EQ(Sent(invalid), c.want != 0);
    if (c.want != 0) {
      EXPECT_EQ(t->download_handle(), nullptr);
      continue;
    }
    ASSERT_NE(t->download_handle(), nullptr);
    EXPECT_EQ(t->download_handle()->transport, c.transport);
    EXPECT_EQ(t->download_handle()->session_count, c.sessions);
  }
}

// ---------------------------------------------------------------------------
// Whole runs against a scripted engine.

struct DownloadScript {
  int end_state = engine::kStateComplete;
  int error = 0;  // the run's last error when the download fails
  int start_error = 0;
  bool result_readable = true;
  SpeedResult result;
};

// A download that ends as scripted the moment it starts. Like the real
// engine, it stores its error in the run that created it.
class ScriptedDownload final : public SpeedDirectionEngine {
 public:
  ScriptedDownload(DownloadScript script, engine::RunContextRef run)
      : script_(std::move(script)), run_(std::move(run)) {}
  void Configure(const SpeedDirectionSettings&) override {}
  int Start() override {
    if (script_.start_error != 0) return script_.start_error;
    if (script_.end_state == engine::kStateFailed && run_) run_->last_error.store(script_.error);
    state_.store(script_.end_state);
    return 0;
  }
  int State() override { return state_.load(); }
  int WaitForChange(int, int) override { return state_.load(); }
  int Progress(int* percent) override {
    *percent = 100;
    return 0;
  }
  int CurrentSpeed(int* kbps) override {
    *kbps = 1;
    return 0;
  }
  int Result(SpeedResult* result) override {
    if (state_.load() != engine::kStateComplete) return engine::kErrTestBusy;
    if (!script_.result_readable) return engine::kErrNoData;
    *result = script_.result;
    return 0;
  }
  void Terminate() override {}

 private:
  DownloadScript script_;
  engine::RunContextRef run_;
  std::atomic<int> state_{engine::kStateInitialising};
};

// What a post found in the report record.
struct Posted {
  std::string kind;  // "quality" or "speed"
  engine::SpeedReportBlock download;
  int rtt_minimum = 0;
  int rtt_maximum = 0;
  int rtt_average = 0;
  int route_speed = 0;
  int test_id = 0;
  int test_spec_id = 0;
  std::string server;
  std::string sid;
};

class ScriptedEngine final : public SpeedEngineAccess {
 public:
  DownloadScript download;
  int report_id = 77;    // -1: the post fails
  int server_group = 0;  // the group the server's reply names (0: none)
  std::vector<Posted> posts;

  int Create(int, const std::string&, int, std::unique_ptr<SpeedDirectionEngine>* out) override {
    *out = std::make_unique<ScriptedDownload>(download, engine::CurrentRun());
    return 0;
  }
  int PostReport(engine::CSpeedReport* r, const char* server, const char* sid, int* id) override {
    return Post("quality", r, server, sid, id);
  }
  int PostSpeedReport(engine::CSpeedReport* r, const char* server, const char* sid,
                      int* id) override {
    return Post("speed", r, server, sid, id);
  }

 private:
  int Post(const char* kind, engine::CSpeedReport* r, const char* server, const char* sid,
           int* id) {
    Posted p;
    p.kind = kind;
    p.download = r->download;
    p.rtt_minimum = r->rtt_minimum;
    p.rtt_maximum = r->rtt_maximum;
    p.rtt_average = r->rtt_average;
    p.route_speed = r->route_speed;
    p.test_id = r->test_id;
    p.test_spec_id = r->test_spec_id;
    p.server = server;
    p.sid = sid;
    posts.push_back(std::move(p));
    // As the reply parser does: the server's group replaces the page's.
    if (report_id >= 0) r->test_id = server_group != 0 ? server_group : -1;
    *id = report_id;
    return 0;
  }
};

// A download with every figure and the server's TCP statistics.
SpeedResult FullDownload() {
  SpeedResult r;
  r.direction = engine::kSpeedDownload;
  r.achieved_kbps = 8000;
  r.qos = 987;
  r.line_speed = 25000;
  r.max_pause = 12;
  r.average_pause = 3;
  r.route_speed = 6000;
  r.route_ratio = 42;
  r.route_shortfall = 333;
  r.sessions_used = 2;
  r.mtu = 1500;
  r.counters = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  r.detail_ms = {100, 200};
  r.detail_bytes = {1448, 2896};
  r.rtt = engine::SpeedRttFigures{10, 11, 12, {10, 12, -1}};
  r.data_times = {{0, 1}, {1, 625}, {2, 625}};
  return r;
}

constexpr const char* kFullText =
    "&bw=8000&qos=98.700000&line=25000&mp=12&ap=3&route=6000&fi=33&auc=3&muc=4.200000"
    "&type=socket&mtu=1500&tr=1&rmin=10&ravg=11&rmax=12&rnum=3&rsam=10,12,-1&dtt=0,1,2"
    "&dtb=1,625,625";

// The same download from a server that gives no statistics, over HTTP.
SpeedResult PlainDownload() {
  SpeedResult r = FullDownload();
  r.mtu = 0;
  r.counters.clear();
  r.detail_ms.clear();
  r.detail_bytes.clear();
  r.http_used = true;
  return r;
}

constexpr const char* kPlainText =
    "&bw=8000&qos=98.700000&line=25000&mp=12&ap=3&route=6000&fi=33&auc=3&muc=4.200000"
    "&type=http&tr=1&rmin=10&ravg=11&rmax=12&rnum=3&rsam=10,12,-1&dtt=0,1,2&dtb=1,625,625";

DownloadScript Completes(SpeedResult result) {
  DownloadScript s;
  s.result = std::move(result);
  return s;
}
DownloadScript Fails(int error) {
  DownloadScript s;
  s.end_state = engine::kStateFailed;
  s.error = error;
  return s;
}

const std::string kStart = "%%010100010100020000";
const std::string kResult = "%%010100010701020000100";
const std::string kIds = "%%030100012001020000";
const std::string kUnreachable =
    "%%010100020101020000The test server cannot be reached. This could be down to a loss of "
    "Internet/Network connectivity. Please contact the test provider and report the issue.";

struct EfficiencyRunFixture : testing::Test {
  // Runs a whole efficiency test against the scripted engine; returns the
  // page's messages without progress and state messages, the audit as
  // "audit".
  std::vector<std::string> Run(const std::string& query) {
    session::TestRequest request = CollectingRequest(
        "testtype=efficiency&testto=127.0.0.1:1&sid=page-1&" + query, mutex, sent, &clock);
    {
      CEfficiencyTest test(request, engine);
      test.RunTest();
    }
    status = request.owner->GetSession(5)->TestStatusCode.Get();
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const std::string& m : sent) {
      if (m.starts_with("%%010100010401020023")) continue;
      if (m == "%%010100010100000000" || m == "%%010100010200000000" || m == "%%010100010300000000")
        continue;
      if (m.starts_with("%%010100015001020000&ad=") && m != "%%010100015001020000&ad=-1") {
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
  std::string status;
};

TEST_F(EfficiencyRunFixture, Outcomes) {
  struct Case {
    const char* name;
    const char* query;
    DownloadScript download;
    int report_id;
    int server_group;
    std::vector<std::string> want;
    const char* status;
    const char* posted_kind;  // null: nothing posted
  };
  const std::string failed_start =
      "%%010100050001020000The test is busy. Please wait then refresh the page and try again.";
  const Case cases[] = {
      {"statistics from the server: quality report",
       "",
       Completes(FullDownload()),
       77,
       0,
       {kStart, kResult + kFullText, "audit", kIds + "&repid=77&tot=0"},
       "07",
       "quality"},
      {"no statistics: speed report",
       "",
       Completes(PlainDownload()),
       78,
       0,
       {kStart, kResult + kPlainText, "audit", kIds + "&repid=78&tot=1"},
       "07",
       "speed"},
      {"a final report of the page's own posts nothing",
       "finalreport=yes",
       Completes(FullDownload()),
       77,
       0,
       {kStart, kResult + kFullText, "%%010100015001020000&ad=-1", kIds + "&repid=-1&tot=0"},
       "07",
       nullptr},
      {"the group comes back from the server",
       "groupid=5",
       Completes(PlainDownload()),
       79,
       9,
       {kStart, kResult + kPlainText, "audit", kIds + "repid=79&gid=9&tot=1"},
       "07",
       "speed"},
      {"a reply without a group",
       "groupid=5",
       Completes(PlainDownload()),
       79,
       0,
       {kStart, kResult + kPlainText, "audit", kIds + "&repid=79&tot=1"},
       "07",
       "speed"},
      {"the post fails",
       "",
       Completes(FullDownload()),
       -1,
       0,
       {kStart, kResult + kFullText, "audit", kIds + "&repid=-1&tot=0"},
       "07",
       "quality"},
      {"the engine cannot give the result",
       "",
       [] {
         DownloadScript s;
         s.result_readable = false;
         return s;
       }(),
       77,
       0,
       {kStart,
        kResult + "&bw=error&qos=error&line=error&mp=error&ap=error&route=error&fi=error"
                  "&auc=error&muc=error&type=error&tr=1&rmin=error&ravg=error&rmax=error"
                  "&rnum=error&rsam=error&dtt=error&dtb=error",
        "audit", kIds + "&repid=77&tot=-1"},
       "07",
       "speed"},
      // A failed download still reports, without figures and without
      // dividing by its missing rate.
      {"failed download",
       "",
       Fails(engine::kErrServerUnreachable),
       77,
       0,
       {kStart, kResult, kUnreachable, "audit", kIds + "&repid=77&tot=-1"},
       "08",
       "speed"},
      {"failed download, final report of the page's own",
       "finalreport=1",
       Fails(engine::kErrServerUnreachable),
       77,
       0,
       {kStart, kResult, kUnreachable, "%%010100015001020000&ad=-1", kIds + "&repid=-1&tot=-1"},
       "08",
       nullptr},
      {"the download does not start",
       "",
       [] {
         DownloadScript s;
         s.start_error = engine::kErrTestBusy;
         return s;
       }(),
       77,
       0,
       {kStart, kResult, failed_start, "audit", kIds + "&repid=77&tot=-1"},
       "08",
       "speed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->download = c.download;
    engine->report_id = c.report_id;
    engine->server_group = c.server_group;
    engine->posts.clear();
    {
      std::lock_guard lock(mutex);
      sent.clear();
    }
    EXPECT_EQ(Run(c.query), c.want);
    EXPECT_EQ(status, c.status);
    if (c.posted_kind == nullptr) {
      EXPECT_TRUE(engine->posts.empty());
      continue;
    }
    ASSERT_EQ(engine->posts.size(), 1u);
    EXPECT_EQ(engine->posts[0].kind, c.posted_kind);
    EXPECT_EQ(engine->posts[0].server, "127.0.0.1:1");
    EXPECT_EQ(engine->posts[0].sid, "page-1");
  }
}

TEST_F(EfficiencyRunFixture, ReportFigures) {
  struct Case {
    const char* name;
    SpeedResult result;
    int achieved;
    int kbps_flag;
    bool counters;
  } cases[] = {
      {"statistics: counters recorded", FullDownload(), 8'000'000, 0, true},
      {"no statistics: no counters", PlainDownload(), 8'000'000, 0, false},
      // Beyond what 32 bits hold in bit/s the rate stays in Kbps.
      {"a rate of 3 Gbit/s",
       [] {
         SpeedResult r = PlainDownload();
         r.achieved_kbps = 3'000'000;
         return r;
       }(),
       3'000'000, 1, false},
      {"nothing moved",
       [] {
         SpeedResult r = PlainDownload();
         r.achieved_kbps = 0;
         return r;
       }(),
       0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->download = Completes(c.result);
    engine->posts.clear();
    Run("testid=31&groupid=4");
    ASSERT_EQ(engine->posts.size(), 1u);
    const Posted& p = engine->posts[0];
    EXPECT_EQ(p.download.achieved, c.achieved);
    EXPECT_EQ(p.download.kbps_flag, c.kbps_flag);
    EXPECT_EQ(p.download.line_speed, 25000);
    EXPECT_EQ(p.download.qos, 987);
    EXPECT_EQ(p.download.max_pause, 12);
    EXPECT_EQ(p.download.average_pause, 3);
    EXPECT_EQ(p.download.data_times.size(), 3u);
    EXPECT_EQ(p.download.sessions, 2);
    EXPECT_EQ(p.rtt_minimum, 10);
    EXPECT_EQ(p.rtt_maximum, 12);
    EXPECT_EQ(p.rtt_average, 11);
    EXPECT_EQ(p.route_speed, 6000);
    EXPECT_EQ(p.test_id, 4);
    EXPECT_EQ(p.test_spec_id, 31);
    ASSERT_EQ(p.download.counters.has_value(), c.counters);
    if (c.counters) {
      EXPECT_EQ(p.download.counters->mtu, 1500);
      EXPECT_EQ(p.download.counters->counters,
                (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
      EXPECT_EQ(p.download.counters->detail_ms, (std::vector<int32_t>{100, 200}));
      EXPECT_EQ(p.download.counters->detail_bytes, (std::vector<int32_t>{1448, 2896}));
    }
  }
}

TEST_F(EfficiencyRunFixture, NothingMovedGivesNoRatio) {
  SpeedResult r = PlainDownload();
  r.achieved_kbps = 0;
  engine->download = Completes(r);
  const std::vector<std::string> m = Run("");
  ASSERT_GE(m.size(), 2u);
  EXPECT_TRUE(m[1].starts_with(kResult + "&bw=0&")) << m[1];
  EXPECT_NE(m[1].find("&auc=error&"), std::string::npos) << m[1];
}

}  // namespace
}  // namespace ombrel::measurements
