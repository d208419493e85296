/*
 * Tests the speed test object from three sides: the text builders for round-trip and speed-bucket
 * items, the parameter checks and engine settings that CreateTest applies through the real engine
 * access, and whole runs through RunTest against a scripted engine. ObjectFixture builds a
 * CSpeedTest from a page query and gathers its page messages under a mutex. ScriptedRunFixture
 * replaces the engine with ScriptedEngine, whose directions end in a scripted state as soon as
 * they start. It drops the repeated progress and state messages, so each case can compare the
 * exact message list, the final status code and the number of report posts.
 */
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

#include "engine/core/engine_log.h"
#include "engine/core/run_context.h"
#include "engine/speed/speed_handle.h"
#include "measurements/page_capture_test_util.h"
#include "measurements/speed_measurement.h"
#include "session/message_format.h"
#include "session/page_commands.h"

namespace ombrel::measurements {
namespace {

using engine::DataTime;

// One entry per ms from ms 1, after a first entry at 0 that only starts the
// count: `count` entries of `bytes` for each (count, bytes) run.
std::vector<DataTime> Runs(std::initializer_list<std::pair<int, uint32_t>> runs) {
  // The {0, 1} entry only starts the count. The ms counter carries over from one run to the next,
  // so runs follow each other: Runs({{2, 625}, {1, 6250}}) gives {0,1}, {1,625}, {2,625},
  // {3,6250}.
  std::vector<DataTime> v = {{0, 1}};
  uint32_t ms = 0;
  for (const auto& [count, bytes] : runs) {
    for (int i = 0; i < count; ++i) v.push_back({++ms, bytes});
  }
  return v;
}

// Microsecond figures appear as milliseconds with one decimal, so 203'449 becomes 203.4. The
// increase is the loaded median minus the idle median: 203.449 - 1.2 gives 202.2. A point of -1
// stays -1 in the sample list.
TEST(LatencyResultTextTest, Table) {
  engine::LatencyFigures full;
  full.method = "udp";
  full.loaded_answered = 3;
  full.loaded_lost = 1;
  full.loaded_median_us = 203'449;
  full.loaded_p90_us = 210'000;
  full.idle_answered = 10;
  full.idle_median_us = 1'200;
  full.rpm = 295;
  full.points = {{0, 200'000}, {100, -1}, {200, 203'449}, {301, 210'000}};
  // no_idle copies full, so its loaded figures, counts and rpm stay as they were. With no idle
  // answers, its expected text has no irtt or linc items.
  engine::LatencyFigures no_idle = full;
  no_idle.method = "tcp";
  no_idle.idle_answered = 0;
  no_idle.idle_median_us = -1;
  no_idle.points = {{5, 8'000}};
  // Under load the delay may also shrink: the increase keeps its sign.
  engine::LatencyFigures faster = no_idle;
  // The chained assignment sets both the loaded median and the p90 to 8000 us. The increase is
  // then 8.0 - 8.25, written as -0.3.
  faster.loaded_median_us = faster.loaded_p90_us = 8'000;
  faster.idle_median_us = 8'250;
  faster.rpm = 7500;
  const struct {
    const char* name;
    engine::LatencyFigures figures;
    const char* want;
  } cases[] = {
      {"every figure", full,
       "&lrtt=203.4&lrtt90=210.0&irtt=1.2&linc=202.2&rpm=295&lmeth=udp&lnum=3&llost=1"
       "&lst=0,100,200,301&lsr=200.0,-1,203.4,210.0"},
      {"no idle round trip", no_idle,
       "&lrtt=203.4&lrtt90=210.0&rpm=295&lmeth=tcp&lnum=3&llost=1&lst=5&lsr=8.0"},
      {"faster under load", faster,
       "&lrtt=8.0&lrtt90=8.0&irtt=8.3&linc=-0.3&rpm=7500&lmeth=tcp&lnum=3&llost=1&lst=5&lsr=8.0"},
  };
  // SCOPED_TRACE adds the case name to any failure, since all cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LatencyResultText(c.figures), c.want);
  }
}

// In each ";"-ended entry of sa, the last field is the bucket's share of samples in percent, for
// example 199 of 200 gives 99.5. The ha value follows the rules given in the case comments. With
// no data, every list is empty and ha is 0.000000.
TEST(SpeedBucketTextTest, Table) {
  struct Case {
    const char* name;
    std::vector<DataTime> times;
    const char* want;
  } cases[] = {
      {"no data", {}, "&sa=&sas=&ha=0.000000"},
      // 625 bytes per ms is exactly 5 Mbit/s: the bound belongs to its bucket.
      {"rate on a bound", Runs({{10, 625}}), "&sa=5,10,5.0,100.0;&sas=&ha=5.000000"},
      // One ms at 50 Mbit/s among 199 at 5 is below 0.9 % and pooled.
      {"small share pooled", Runs({{199, 625}, {1, 6250}}),
       "&sa=5,199,5.0,99.5;&sas=0.5,50.0&ha=5.000000"},
      // The third fastest equals the first bucket's speed and is dropped:
      // (40 x 30 + 20 x 30) / 60.
      {"three qualifying buckets", Runs({{40, 625}, {30, 2500}, {30, 5000}}),
       "&sa=5,40,5.0,40.0;20,30,20.0,30.0;40,30,40.0,30.0;&sas=&ha=30.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpeedBucketText(c.times), c.want);
  }
}

}  // namespace
}  // namespace ombrel::measurements

namespace ombrel::measurements {
namespace {

// A test object whose page messages are collected.
struct ObjectFixture : testing::Test {
  // The engine log size is set before the object is built, so the audit text written by CreateTest
  // is kept for GetEngineLog to read. Every object made here gets the same TestTo.
  std::unique_ptr<CSpeedTest> Make(const std::string& query) {
    engine::SetEngineLogSize(32000);  // as the run of a test sets it
    session::TestRequest request = CollectingRequest(query, mutex, sent);
    auto test = std::make_unique<CSpeedTest>(request);
    test->TestTo = "127.0.0.1:1";
    return test;
  }
  // Locks the same mutex that the collecting request uses when it appends a message.
  bool Sent(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::find(sent.begin(), sent.end(), text) != sent.end();
  }
  std::mutex mutex;
  std::vector<std::string> sent;
};

// A page is any web site: what it names may not size memory or threads
// beyond the limits. Beyond them the test fails at once with the
// invalid-parameters message; at them it is made.
TEST_F(ObjectFixture, PageParametersBeyondTheirLimitsAreRefused) {
  // The exact refusal text; every case checks for it, both where it must be sent and where it must
  // not.
  const std::string invalid =
      "%%010100040001020000The parameters used for the test are invalid. Please contact the test "
      "provider and report the issue.";
  struct Case {
    const char* query;
    int want;
  };
  // Each limit is tried at its bound, which must give 0, and just past it, which must give -15. A
  // value near the int maximum must also be refused.
  const Case cases[] = {
      {"testtime=120000", 0},
      {"testtime=120001", -15},
      {"testtime=2000000000", -15},
      {"rttnumtests1=100&rttnumtests2=100&rttnumtests=100", 0},
      {"rttnumtests1=2000000000", -15},
      {"rttnumtests2=101", -15},
      {"rttnumtests=101", -15},
      {"recbuff=16777216&sendbuff=16777216", 0},
      {"recbuff=16777217", -15},
      {"sendbuff=2000000000", -15},
      {"displayspeed=end&numsockets=64&numusockets=64", 0},
      {"displayspeed=end&numsockets=2000000000", -15},
      {"displayspeed=end&numusockets=65", -15},
      // In "app" mode the session counts are not used, so not checked.
      {"numsockets=2000000000", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    {
      std::lock_guard lock(mutex);
      sent.clear();
    }
    auto t = Make(std::string("testtype=speed&") + c.query);
    EXPECT_EQ(t->CreateTest("x"), c.want);
    EXPECT_EQ(Sent(invalid), c.want != 0);
    // A refused object must not have created the download handle.
    if (c.want != 0) {
      EXPECT_EQ(t->download_handle(), nullptr);
    }
  }
}

// The header default of two download sessions becomes 1 after CreateTest in "app" mode. Download
// takes rtt_before 3 and rtt_after 2 (rtt_after_download). Upload takes rtt_before 0 and rtt_after
// 3 (rtt_after_upload).
TEST_F(ObjectFixture, DefaultsRunOneSessionEachWay) {
  auto t = Make("testtype=speed");
  ASSERT_EQ(t->CreateTest("x"), 0);
  EXPECT_EQ(t->GetState(), 1);
  EXPECT_TRUE(t->do_download && t->do_upload);
  EXPECT_EQ(t->download_sessions, 1);  // "app" mode
  engine::SpeedTestHandle* down = t->download_handle();
  engine::SpeedTestHandle* up = t->upload_handle();
  EXPECT_EQ(down->transport, engine::kTransportSocketThenHttp);
  EXPECT_EQ(down->use_session_count, 0);
  EXPECT_EQ(down->rtt_before, 3);
  EXPECT_EQ(down->rtt_after, 2);
  EXPECT_EQ(up->rtt_before, 0);
  EXPECT_EQ(up->rtt_after, 3);
  EXPECT_EQ(down->test_length, 8000);
  EXPECT_EQ(up->direction, engine::kSpeedUpload);
  std::string audit;
  // The audit lines are checked as substrings. Extra lines between them do not break the test, but
  // changed labels or line order within a checked substring do.
  engine::GetEngineLog(&audit);
  EXPECT_NE(audit.find("\nSpeed Test Audit\n----------------\nOmbrel Version: "),
            std::string::npos);
  EXPECT_NE(audit.find("Duration: 8000ms\nReceive Buffer: 65535\n"), std::string::npos) << audit;
  EXPECT_NE(audit.find("App or Cap: app (app = application, end = capacity)\n"), std::string::npos);
  EXPECT_NE(audit.find("Rbr Pct Down: 0\n----------------\n\n"), std::string::npos);
  EXPECT_NE(audit.find("RTT After Up: 3\nLatency Under Load: yes\n"), std::string::npos) << audit;
  EXPECT_EQ(down->latency, 1);
  EXPECT_EQ(up->latency, 1);
}

// Each check runs on an object whose CreateTest returned 0. The "downtype=Socket" case shows that
// the match against "socket" is case-sensitive: the capital S gives HTTP only. rbr=1 uses the Mbps
// threshold and sets the asked percentile to 0; rbr=2 passes the percentile through.
TEST_F(ObjectFixture, ParameterEdges) {
  struct Case {
    const char* name;
    const char* query;
    std::function<void(CSpeedTest&)> check;
  } cases[] = {
      {"neither direction asked runs both", "dodownload=no&doupload=no",
       [](CSpeedTest& t) { EXPECT_TRUE(t.do_download && t.do_upload); }},
      {"upload only", "dodownload=no",
       [](CSpeedTest& t) { EXPECT_TRUE(!t.do_download && t.do_upload); }},
      {"any down type but socket is HTTP only", "downtype=Socket&uptype=http",
       [](CSpeedTest& t) {
         EXPECT_EQ(t.download_handle()->transport, engine::kTransportHttp);
         EXPECT_EQ(t.upload_handle()->transport, engine::kTransportHttp);
       }},
      {"best result from the threshold", "rbr=1&dpctile=40&dpctmbps=50&upctile=30",
       [](CSpeedTest& t) {
         EXPECT_EQ(t.download_handle()->percentile_asked, 0);
         EXPECT_EQ(t.download_handle()->mbps_threshold, 50);
         EXPECT_EQ(t.upload_handle()->percentile_asked, 0);
       }},
      {"round trips under load off", "latency=no",
       [](CSpeedTest& t) {
         EXPECT_EQ(t.download_handle()->latency, 0);
         EXPECT_EQ(t.upload_handle()->latency, 0);
       }},
      {"any other latency value keeps them", "latency=off",
       [](CSpeedTest& t) { EXPECT_EQ(t.download_handle()->latency, 1); }},
      {"percentile asked", "rbr=2&dpctile=40",
       [](CSpeedTest& t) { EXPECT_EQ(t.download_handle()->percentile_asked, 40); }},
      {"capacity mode uses the session counts", "displayspeed=end&numsockets=3&numusockets=0",
       [this](CSpeedTest& t) {
         EXPECT_EQ(t.download_handle()->use_session_count, 1);
         EXPECT_EQ(t.download_handle()->session_count, 3);
         EXPECT_EQ(t.upload_handle()->session_count, 0);  // the pre-test decides
         EXPECT_TRUE(Sent("NumSessionsDown: 3"));
         EXPECT_TRUE(Sent("NumSessionsUp: 0"));
       }},
  };
  // A fresh object per case, so no case sees settings left by another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make(std::string("testtype=speed&") + c.query);
    ASSERT_EQ(t->CreateTest("x"), 0);
    c.check(*t);
  }
}

}  // namespace
}  // namespace ombrel::measurements

namespace ombrel::measurements {
namespace {

using engine::SpeedResult;

// What one direction of the scripted engine does once started.
struct DirectionScript {
  // The state the direction reports once Start has run.
  int end_state = engine::kStateComplete;
  int error = 0;  // the run's last error when the direction fails
  bool result_readable = true;
  SpeedResult result;
};

// A direction that ends as scripted the moment it starts. Like the real
// engine, it stores its error in the run that created it.
class ScriptedDirection final : public SpeedDirectionEngine {
 public:
  // The run is taken from engine::CurrentRun() when ScriptedEngine::Create runs, as the real
  // engine does.
  ScriptedDirection(DirectionScript script, engine::RunContextRef run)
      : script_(std::move(script)), run_(std::move(run)) {}
  void Configure(const SpeedDirectionSettings&) override {}
  int Start() override {
    // The error is stored only for a failing script, and before the state changes, so whoever sees
    // kStateFailed also finds the error in the run.
    if (script_.end_state == engine::kStateFailed && run_) run_->last_error.store(script_.error);
    state_.store(script_.end_state);
    return 0;
  }
  int State() override { return state_.load(); }
  // Returns the current state at once, so the object's polling never waits.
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
    // As with the engine, the result is readable only once the direction is complete: kErrTestBusy
    // before that, and kErrNoData when the script makes it unreadable.
    if (state_.load() != engine::kStateComplete) return engine::kErrTestBusy;
    if (!script_.result_readable) return engine::kErrNoData;
    *result = script_.result;
    return 0;
  }
  void Terminate() override {}

 private:
  DirectionScript script_;
  engine::RunContextRef run_;
  std::atomic<int> state_{engine::kStateInitialising};
};

class ScriptedEngine final : public SpeedEngineAccess {
 public:
  DirectionScript download;
  DirectionScript upload;
  // Returned as the report id even though PostReport itself returns 0. The object sends it to the
  // page as it is, so -1 appears as "&repid=-1".
  int report_id = 77;  // -1: the post fails
  int posts = 0;
  // The round trips of each direction as the report held them when posted.
  std::optional<engine::ReportLatency> download_latency;
  std::optional<engine::ReportLatency> upload_latency;

  // The script is copied when the direction is created, so the test sets download and upload
  // before Run.
  int Create(int direction, const std::string&, int,
             std::unique_ptr<SpeedDirectionEngine>* out) override {
    *out = std::make_unique<ScriptedDirection>(
        direction == engine::kSpeedUpload ? upload : download, engine::CurrentRun());
    return 0;
  }
  // Keeps the round-trip figures that the report held when it was posted, so a test can check
  // which direction they were recorded under.
  int PostReport(engine::CSpeedReport* report, const char*, const char*, int* id) override {
    ++posts;
    download_latency = report->download.latency;
    upload_latency = report->upload.latency;
    *id = report_id;
    return 0;
  }
};

// A download with every figure, worked out by hand below.
SpeedResult FullDownload() {
  SpeedResult r;
  r.direction = engine::kSpeedDownload;
  r.achieved_kbps = 8000;
  r.qos = 995;
  r.line_speed = 9000;
  r.max_pause = 12;
  r.average_pause = 3;
  r.route_speed = 6000;
  r.route_ratio = 15;       // (9000 x 10 + 3000) / 6000
  r.route_shortfall = 333;  // (3000 x 1000 + 4500) / 9000
  r.percentile = 90;
  r.percentile_speed = 7000;
  r.percentile_table = {7000, 6000};
  r.sla_high = 8500;
  r.sla_low = 6500;
  r.sessions_used = 1;
  r.mtu = 1500;
  // The ten counters appear in order as retranto through persto in kFullDownloadText.
  r.counters = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Two detail entries give rtxe=2, with the ms and byte lists as rtxt and rtxb.
  r.detail_ms = {100, 200};
  r.detail_bytes = {1448, 2896};
  // rtt gives rmin, ravg and rmax, and its samples appear as rsam=10,12,-1.
  r.rtt = engine::SpeedRttFigures{10, 11, 12, {10, 12, -1}};
  // 625 bytes in a millisecond is 5 Mbit/s: two samples in the 5 Mbps bucket.
  r.data_times = {{0, 1}, {1, 625}, {2, 625}};
  // The buckets come from the same helper the object reads, so sa, sas and ha match the data
  // times.
  r.buckets = engine::SummariseSpeedBuckets(r.data_times);
  return r;
}

// qos 995 appears as 99.5. The data times appear twice, as the dtt and dtb lists. percentile_table
// gives pctsize=2 and pctdata.
constexpr const char* kFullDownloadText =
    "&dir=d&bw=8000&qos=99.5&line=9000&mp=12&ap=3&route=6000&fi=33&rbrpct=90&rbrmbps=7000"
    "&auc=0&muc=1.5&type=socket&bwslatop=8500&bwslabot=6500&sktused=1&mtu=1500&retranto=1"
    "&fastretran=2&pktretran=3&byteretran=4&winclose=5&winupd=6&acktoomuch=7&dupacks=8"
    "&probessent=9&persto=10&rtxe=2&rtxt=100,200&rtxb=1448,2896&tr=1&rsam=10,12,-1&rmin=10"
    "&ravg=11&rmax=12&sa=5,2,5.0,100.0;&sas=&ha=5.000000&dtt=0,1,2&dtb=1,625,625&pctsize=2"
    "&pctdata=7000,6000";

// An upload without server statistics, RTT series or data, over HTTP.
SpeedResult BareUpload() {
  // With no rtt set, rmin to rsam read "error". With no data times, dtt, dtb and sa are empty.
  // http_used gives type=http.
  SpeedResult r;
  r.direction = engine::kSpeedUpload;
  r.achieved_kbps = 4000;
  r.qos = 1000;
  r.line_speed = 5000;
  r.max_pause = 7;
  r.average_pause = 2;
  r.route_speed = 3000;
  r.route_ratio = 10;
  r.http_used = true;
  r.sessions_used = 1;
  return r;
}

// The route is the best of the directions so far: the download's 6000.
constexpr const char* kBareUploadText =
    "&dir=u&bw=4000&qos=100.0&line=5000&mp=7&ap=2&route=6000&fi=0&rbrpct=0&rbrmbps=0&auc=0"
    "&muc=1.0&type=http&bwslatop=0&bwslabot=0&sktused=1&tr=1&rmin=error&ravg=error&rmax=error"
    "&rnum=error&rsam=error&sa=&sas=&ha=0.000000&dtt=&dtb=&pctsize=0&pctdata=";

// The full download with round trips under load: they follow every other
// item.
SpeedResult LoadedDownload() {
  // lrtt 50.0 and lrtt90 59.0 come from the microsecond medians. linc is 50.0 - 10.0 = 40.0, and
  // llost is 0 because loaded_lost is left unset.
  SpeedResult r = FullDownload();
  engine::LatencyFigures f;
  f.method = "udp";
  f.loaded_answered = 2;
  f.loaded_median_us = 50'000;
  f.loaded_p90_us = 59'000;
  f.idle_answered = 10;
  f.idle_median_us = 10'000;
  f.rpm = 1200;
  f.points = {{0, 40'000}, {100, 60'000}};
  r.latency = f;
  return r;
}

// The default end state is kStateComplete, so the direction completes with this result.
DirectionScript Completes(SpeedResult result) {
  DirectionScript s;
  s.result = std::move(result);
  return s;
}
// The direction fails and leaves this error in its run, and the page message is chosen from that
// error.
DirectionScript Fails(int error) {
  DirectionScript s;
  s.end_state = engine::kStateFailed;
  s.error = error;
  return s;
}

struct ScriptedRunFixture : testing::Test {
  // Runs a whole speed test against the scripted engine; returns the page's
  // messages without the progress and state messages.
  std::vector<std::string> Run(const std::string& query) {
    // The test object is destroyed inside the braces, so the status and messages are read only
    // after it is gone.
    session::TestRequest request =
        CollectingRequest("testtype=speed&testto=127.0.0.1:1&" + query, mutex, sent, &clock);
    {
      CSpeedTest test(request, engine);
      test.RunTest();
    }
    status = request.owner->GetSession(5)->TestStatusCode.Get();
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const std::string& m : sent) {
      // Progress messages with this prefix are dropped except kHundred, so the number of polls
      // does not change the expected list.
      if (m.starts_with("%%010100010401020023") && m != "%%010100010401020023100") continue;
      // The engine states 1 to 3, repeated on every poll.
      if (m == "%%010100010100000000" || m == "%%010100010200000000" || m == "%%010100010300000000")
        continue;
      // The audit contents vary, so they become the placeholder "audit", which keeps only their
      // place in the order.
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
  std::string status;  // the page's status code when the run ended
};

const std::string kStart = "%%010100010100020000";
const std::string kHundred = "%%010100010401020023100";
const std::string kResult = "%%010100010701020000100";
const std::string kNext = "%%010100010101020000";
const std::string kRepid = "%%030100012001020000&repid=";

TEST_F(ScriptedRunFixture, Outcomes) {
  struct Case {
    const char* name;
    const char* query;
    DirectionScript download;
    DirectionScript upload;
    int report_id;
    std::vector<std::string> want;
    const char* status;
  };
  const std::string unreachable =
      "%%010100020101020000The test server cannot be reached. This could be down to a loss of "
      "Internet/Network connectivity. Please contact the test provider and report the issue.";
  const std::string busy =
      "%%010100050001020000The server is busy. This could be a throttle setting imposed by the "
      "provider. Please contact the test provider and report the issue.";
  const std::string no_data =
      "%%010100050001020000There is no data available for the test. Please contact the test "
      "provider and report the issue.";
  const std::string unknown =
      "%%010100040001020000The test didn't complete as expected: Unknown Error";
  // "&init=01" is added to the download result only when an upload follows, and kNext sits between
  // the two directions. Status "07" follows a completed last direction and "08" a failed one. A
  // failed direction sends a bare kResult and then its error text. The report is posted in every
  // case.
  const Case cases[] = {
      {"both directions complete",
       "groupid=-1",
       Completes(FullDownload()),
       Completes(BareUpload()),
       77,
       {kStart, kHundred, kResult + kFullDownloadText + "&init=01", kNext, kHundred,
        kResult + kBareUploadText, "audit", kRepid + "77"},
       "07"},
      {"round trips under load",
       "doupload=no",
       Completes(LoadedDownload()),
       {},
       77,
       {kStart, kHundred,
        kResult + kFullDownloadText +
            "&lrtt=50.0&lrtt90=59.0&irtt=10.0&linc=40.0&rpm=1200&lmeth=udp&lnum=2&llost=0"
            "&lst=0,100&lsr=40.0,60.0",
        "audit", kRepid + "77"},
       "07"},
      {"the report post fails",
       "doupload=no",
       Completes(FullDownload()),
       {},
       -1,
       {kStart, kHundred, kResult + kFullDownloadText, "audit", kRepid + "-1"},
       "07"},
      {"the engine cannot give the result",
       "doupload=no",
       [] {
         // The direction completes, but Result returns kErrNoData. Every figure then reads
         // "error", and rbrpct and rbrmbps read -1.
         DirectionScript s;
         s.result_readable = false;
         return s;
       }(),
       {},
       77,
       {kStart, kHundred,
        kResult + "&dir=d&bw=error&qos=error&line=error&mp=error&ap=error&route=error&fi=error"
                  "&rbrpct=-1&rbrmbps=-1&auc=0&muc=error&type=error&sktused=1&tr=1&rmin=error"
                  "&ravg=error&rmax=error&rnum=error&rsam=error&sa=&sas=&ha=0.000000&dtt=error"
                  "&dtb=error&pctsize=0&pctdata=",
        "audit", kRepid + "77"},
       "07"},
      {"server unreachable, nothing posted",
       "doupload=no",
       Fails(engine::kErrServerUnreachable),
       {},
       -1,
       {kStart, kHundred, kResult, unreachable, "audit", kRepid + "-1"},
       "08"},
      {"ticket refused",
       "doupload=no",
       Fails(engine::kErrServerBusy),
       {},
       77,
       {kStart, kHundred, kResult, busy, "audit", kRepid + "77"},
       "08"},
      {"no data",
       "doupload=no",
       Fails(engine::kErrNoData),
       {},
       77,
       {kStart, kHundred, kResult, no_data, "audit", kRepid + "77"},
       "08"},
      {"an error without a text of its own",
       "doupload=no",
       Fails(-20),
       {},
       77,
       {kStart, kHundred, kResult, unknown, "audit", kRepid + "77"},
       "08"},
      // The test stands on its last direction: a failed download leaves an
      // empty result and the upload's result ends the test as complete.
      {"failed download, good upload",
       "",
       Fails(engine::kErrServerBusy),
       Completes(BareUpload()),
       77,
       {kStart, kHundred, kResult + "&init=01", kNext, kHundred,
        kResult + "&dir=u&bw=4000&qos=100.0&line=5000&mp=7&ap=2&route=3000&fi=0&rbrpct=0&rbrmbps=0"
                  "&auc=0&muc=1.0&type=http&bwslatop=0&bwslabot=0&sktused=1&tr=1&rmin=error"
                  "&ravg=error&rmax=error&rnum=error&rsam=error&sa=&sas=&ha=0.000000&dtt=&dtb="
                  "&pctsize=0&pctdata=",
        "audit", kRepid + "77"},
       "07"},
      {"good download, failed upload",
       "",
       Completes(FullDownload()),
       Fails(engine::kErrServerUnreachable),
       -1,
       {kStart, kHundred, kResult + kFullDownloadText + "&init=01", kNext, kHundred, kResult,
        unreachable, "audit", kRepid + "-1"},
       "08"},
  };
  // posts is reset per case, so the check of exactly one post covers this case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->download = c.download;
    engine->upload = c.upload;
    engine->report_id = c.report_id;
    engine->posts = 0;
    sent.clear();
    EXPECT_EQ(Run(c.query), c.want);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(engine->posts, 1);
  }
}

// The loaded round trips belong to the download alone: the download part of the report holds them,
// and the upload part, whose result has none, stays empty.
TEST_F(ScriptedRunFixture, RoundTripsUnderLoadGoToTheReportOfTheirDirection) {
  engine->download = Completes(LoadedDownload());
  engine->upload = Completes(BareUpload());
  Run("");
  ASSERT_TRUE(engine->download_latency);
  EXPECT_EQ(engine->download_latency->loaded_median_us, 50'000);
  EXPECT_EQ(engine->download_latency->loaded_p90_us, 59'000);
  EXPECT_EQ(engine->download_latency->idle_median_us, 10'000);
  EXPECT_EQ(engine->download_latency->rpm, 1200);
  EXPECT_FALSE(engine->upload_latency);
}

}  // namespace
}  // namespace ombrel::measurements
