#include "measurements/route_measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/route/route_handle.h"
#include "measurements/page_capture_test_util.h"
#include "platform/clock.h"
#include "protocol/route_wire.h"
#include "session/page_commands.h"

namespace ombrel::measurements {
namespace {

namespace route = protocol::route;
using platform::IcmpMessage;

constexpr uint32_t kLoopback = 0x7F000001;

// Two routers and the destination (this machine's loopback, which is also
// the test server the page names) answering every echo request at once.
class InstantProber final : public engine::RouteProber {
 public:
  explicit InstantProber(std::map<int, int>* sent) : sent_(sent) {}
  platform::IcmpMode mode() const override { return platform::IcmpMode::kRaw; }
  uint16_t identifier() const override { return 7; }
  int SetTtl(int ttl, int*) override {
    ttl_ = ttl;
    return 0;
  }
  void Send(uint32_t destination, uint16_t sequence) override {
    EXPECT_EQ(destination, kLoopback);
    ++(*sent_)[ttl_];
    std::vector<uint8_t> echo(route::kEchoSize);
    route::BuildEchoRequest(echo.data(), 7, sequence, 0);
    std::vector<uint8_t> bytes = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    IcmpMessage m;
    m.has_ip_header = true;
    if (ttl_ >= 3) {
      echo[0] = route::kIcmpEchoReply;
      bytes.insert(bytes.end(), echo.begin(), echo.end());
      m.from = kLoopback;
    } else {
      const std::vector<uint8_t> head = {11, 0, 0, 0, 0, 0, 0, 0, 0x45, 0, 0, 0, 0, 0,
                                         0,  0, 1, 1, 0, 0, 0, 0, 0,    0, 0, 0, 0, 0};
      bytes.insert(bytes.end(), head.begin(), head.end());
      bytes.insert(bytes.end(), echo.begin(), echo.begin() + 8);
      m.from = 0x0A000000u + static_cast<uint32_t>(ttl_);
    }
    std::copy(bytes.begin(), bytes.end(), m.bytes.begin());
    m.length = bytes.size();
    queue_.push_back(m);
  }
  int Receive(int timeout_ms, IcmpMessage* out) override {
    if (queue_.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return 0;
    }
    *out = queue_.front();
    queue_.pop_front();
    return 1;
  }

 private:
  std::map<int, int>* sent_;
  int ttl_ = 0;
  std::deque<IcmpMessage> queue_;
};

struct RouteObjectFixture : testing::Test {
  void SetUp() override {
    engine::SetEngineLogSize(32000);
    engine::SetRouteProberFactoryForTest([this](int*, platform::IcmpMode* mode) {
      *mode = platform::IcmpMode::kRaw;
      return std::make_unique<InstantProber>(&sent_ttls);
    });
  }
  void TearDown() override { engine::SetRouteProberFactoryForTest(nullptr); }

  session::TestRequest Request(const std::string& query, platform::Clock* clock = nullptr) {
    // Nothing listens on port 1 of loopback: look-ups and the report fail
    // at once, without leaving this machine.
    return CollectingRequest("testtype=route&testto=127.0.0.1:1&" + query, mutex, sent, clock);
  }
  std::vector<std::string> Starting(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const std::string& s : sent) {
      if (s.rfind(prefix, 0) == 0) out.push_back(s.substr(prefix.size()));
    }
    return out;
  }

  std::mutex mutex;
  std::vector<std::string> sent;
  std::map<int, int> sent_ttls;
};

TEST_F(RouteObjectFixture, TargetAndDirectionFromTheParameters) {
  struct Case {
    const char* query;
    bool has_engine_target;
    const char* engine_target;
    const char* target;
  };
  const Case cases[] = {
      {"", false, "", "127.0.0.1"},
      {"bidirectional=no", true, "127.0.0.1:1", "127.0.0.1"},
      {"bidirectional=no&tracefrom=SERVER", false, "", "127.0.0.1"},
      {"bidirectional=no&defaultaddress=h.example:80", true, "h.example:80", "h.example"},
      {"bidirectional=no&allowtraceany=no&tracelist=a.example+b.example", true, "a.example",
       "a.example"},
      {"bidirectional=no&allowtraceany=no&tracelist=CLIENT", true, "127.0.0.1:1", "127.0.0.1"},
      {"bidirectional=maybe", false, "", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    CRouteTest test(Request(c.query));
    test.TestTo = "127.0.0.1:1";
    ASSERT_EQ(test.CreateTest("sid"), 0);
    EXPECT_EQ(test.has_engine_target, c.has_engine_target);
    EXPECT_EQ(test.engine_target, c.engine_target);
    EXPECT_EQ(test.target, c.target);
  }
}

TEST_F(RouteObjectFixture, AnEngineThreadThatCannotStartFailsTheTestWithItsError) {
  CRouteTest test(Request("bidirectional=no"));
  test.TestTo = "127.0.0.1:1";
  ASSERT_EQ(test.CreateTest("sid"), 0);
  engine::FailThreadStartsForTest(true);
  const int rc = test.StartTest();
  // The object's own thread is no engine thread: it starts, and the engine's
  // does not.
  int state = test.GetState();
  for (int waited = 0; waited < 5000 && state < engine::kStateComplete; waited += 10) {
    platform::SleepMs(10);
    state = test.GetState();
  }
  engine::FailThreadStartsForTest(false);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(state, engine::kStateFailed);
  EXPECT_EQ(engine::GetLastTestError(), engine::kErrThreadStart);
}

// Time that moves only when the test says, while waits take real time.
class SteppedClock final : public platform::Clock {
 public:
  int64_t NowMs() override { return now_.load(); }
  void SleepMs(int64_t ms) override { platform::SleepMs(ms); }
  void Advance(int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<int64_t> now_{1000};
};

TEST_F(RouteObjectFixture, TheProgressHopTableIsRebuiltAtMostOncePerRefreshPeriod) {
  SteppedClock clock;
  CRouteTest test(Request("bidirectional=no&pingsperhop=2&nodetimeout=30&pingtimeout=1000", &clock));
  test.TestTo = "127.0.0.1:1";
  ASSERT_EQ(test.CreateTest("sid"), 0);
  const std::string before = test.GetProgressDetail();
  ASSERT_EQ(test.StartTest(), 0);
  for (int waited = 0; waited < 10000 && test.GetState() < engine::kStateComplete; waited += 10)
    platform::SleepMs(10);
  ASSERT_EQ(test.GetState(), engine::kStateComplete);
  // Every hop has changed since, but within the period the base's polls get
  // the text as it was built.
  EXPECT_EQ(test.GetProgressDetail(), before);
  clock.Advance(kRouteDetailRefreshMs);
  const std::string after = test.GetProgressDetail();
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("&hopdata=0,10.0.0.1,"), std::string::npos) << after;
}

TEST_F(RouteObjectFixture, OneWayTraceSendsHopDataAuditAndReportId) {
  CRouteTest test(Request("bidirectional=no&pingsperhop=2&nodetimeout=30&pingtimeout=1000"));
  test.RunTest();
  const std::vector<std::string> results = Starting("%%010100010701020000");
  ASSERT_EQ(results.size(), 1u);
  // The prober answers at once, but the engine times its pings on the real
  // clock: on a slow (sanitized) or loaded build a scheduler stall between a
  // send and its answer shows in the timing figures, so only their form is
  // checked here.
  EXPECT_TRUE(std::regex_match(results[0],
                               std::regex("bi=no&dir=to&address=127\\.0\\.0\\.1:1&pph=2&hopdata="
                                          "0,10\\.0\\.0\\.1,1,\\d+,\\d+,\\d+,\\d+,-,-,-,0;"
                                          "1,10\\.0\\.0\\.2,1,\\d+,\\d+,\\d+,\\d+,-,-,-,0;"
                                          "2,127\\.0\\.0\\.1,1,\\d+,\\d+,\\d+,\\d+,-,-,-,-1;")))
      << results[0];
  EXPECT_EQ(Starting("%%030100012001020000"), std::vector<std::string>{"&repid=-1"});
  const std::vector<std::string> audit = Starting("%%010100015001020000&ad=");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_NE(audit[0].find("PingsPerHop: 2\n"), std::string::npos);
  EXPECT_NE(audit[0].find("raw ICMP socket"), std::string::npos);
  EXPECT_EQ(sent_ttls.size(), 3u);
}

TEST_F(RouteObjectFixture, APageChosenTargetIsNeverTraced) {
  CRouteTest test(Request("bidirectional=no&defaultaddress=192.168.1.1&nodetimeout=30"));
  test.RunTest();
  EXPECT_TRUE(sent_ttls.empty());
  EXPECT_EQ(Starting("%%010100010701020000").size(), 1u);
  EXPECT_TRUE(Starting("%%010100010701020000")[0].starts_with("bi=no&dir=to&address=192.168.1.1"));
}

// The target reaches the engine, its log and the page's result text.
TEST_F(RouteObjectFixture, ATargetThatNamesNoHostIsRefused) {
  for (const char* query :
       {"defaultaddress=h.example\r\nInjected: 1", "defaultaddress=h.example:99999",
        "allowtraceany=no&tracelist=a=b+c.example", "allowtraceany=no&tracelist=a b"}) {
    SCOPED_TRACE(query);
    CRouteTest test(Request(query));
    test.TestTo = "127.0.0.1:1";
    EXPECT_EQ(test.CreateTest("sid"), -15);
  }
}

TEST_F(RouteObjectFixture, ParametersBeyondTheirLimitsAreRefused) {
  for (const char* query :
       {"pingsperhop=101", "pingtimeout=60001", "nodetimeout=99999999999", "nullhop=33"}) {
    SCOPED_TRACE(query);
    CRouteTest test(Request(query));
    test.TestTo = "127.0.0.1:1";
    EXPECT_EQ(test.CreateTest("sid"), -15);
  }
  CRouteTest at_limits(Request("pingsperhop=100&pingtimeout=60000&nodetimeout=60000&nullhop=32"));
  at_limits.TestTo = "127.0.0.1:1";
  EXPECT_EQ(at_limits.CreateTest("sid"), 0);
}

}  // namespace
}  // namespace ombrel::measurements
