#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/engine_log.h"
#include "engine/speed/speed_handle.h"
#include "measurements/speed_measurement.h"
#include "session/page_commands.h"

namespace ombrel::measurements {
namespace {

using engine::DataTime;

// One entry per ms from ms 1, after a first entry at 0 that only starts the
// count: `count` entries of `bytes` for each (count, bytes) run.
std::vector<DataTime> Runs(std::initializer_list<std::pair<int, uint32_t>> runs) {
  std::vector<DataTime> v = {{0, 1}};
  uint32_t ms = 0;
  for (const auto& [count, bytes] : runs) {
    for (int i = 0; i < count; ++i) v.push_back({++ms, bytes});
  }
  return v;
}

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
  std::unique_ptr<CSpeedTest> Make(const std::string& query) {
    engine::SetEngineLogSize(32000);  // as the run of a test sets it
    session::SessionSettings settings;
    settings.deliver = [this](std::string_view routed) {
      std::lock_guard lock(mutex);
      sent.emplace_back(routed.substr(routed.find('>') + 1));
      return true;
    };
    settings.http_get = [](const std::string&, const std::string&, std::string*) { return 0; };
    settings.set_tickets_off = [] {};
    session::TestRequest request;
    request.owner = std::make_shared<session::QLNTestInstance>(std::move(settings));
    request.socket_id = 5;
    request.request_text = "!!01010000000012020020" + query;
    auto test = std::make_unique<CSpeedTest>(request);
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
  engine::GetEngineLog(&audit);
  EXPECT_NE(audit.find("\nSpeed Test Audit\n----------------\nOmbrel Version: "),
            std::string::npos);
  EXPECT_NE(audit.find("Duration: 8000ms\nReceive Buffer: 65535\n"), std::string::npos) << audit;
  EXPECT_NE(audit.find("App or Cap: app (app = application, end = capacity)\n"), std::string::npos);
  EXPECT_NE(audit.find("Rbr Pct Down: 0\n----------------\n\n"), std::string::npos);
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make(std::string("testtype=speed&") + c.query);
    ASSERT_EQ(t->CreateTest("x"), 0);
    c.check(*t);
  }
}

}  // namespace
}  // namespace ombrel::measurements
