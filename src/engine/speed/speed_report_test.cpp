/*
 * Tests for the speed report and error report text. Each test fills a CSpeedReport through the Set
 * calls, renders it with SpeedReportBodyText against a FixedSnapshot, and looks for substrings of
 * the query-style result. The fixture creates one report before each test and frees it afterwards;
 * tests that need a fresh report per case create and free their own. Other tests check that the
 * length counted by WriteSpeedReportBody with no destination matches the text, that records with a
 * wrong tag or a null pointer are refused with -3, and the error report's id, description and
 * body.
 */
#include "engine/speed/speed_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/report_test_util.h"

namespace ombrel::engine {
namespace {

// SetUp asserts creation returned 0, so the tests only run on a report made by CreateSpeedReport.
struct ReportFixture : testing::Test {
  void SetUp() override { ASSERT_EQ(CreateSpeedReport(&report), 0); }
  void TearDown() override { FreeSpeedReport(report); }
  // The fixed snapshot keeps the runtime, the console text and its date the same on every run;
  // speed_kind true renders the "speed" body instead of the "act" one.
  std::string Body(bool speed_kind = false) {
    ReportSnapshot s = FixedSnapshot();
    return SpeedReportBodyText(report, speed_kind, &s);
  }
  CSpeedReport* report = nullptr;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Only the server, sid and test spec id are set, so every figure must come out as its empty value.
TEST_F(ReportFixture, EmptyReportFigures) {
  report->server = "srv:8080";
  report->sid = "page";
  report->test_spec_id = 7;
  const std::string body = Body();
  // rfind with position 0 only matches at the start, so this checks that the body begins with the
  // prefix.
  EXPECT_EQ(body.rfind("plugin=act&src=act&ip=10.0.0.1&pxy=n&testto=srv:8080&testspecid=7"
                       "&sid=page&act.runtime=42&act.version=",
                       0),
            0u)
      << body;
  // No download block: no "000" suffix, QoS -1, one session, no MTU.
  EXPECT_TRUE(Has(body,
                  "&act.dspeed=0&act.uspeed=0&act.qos=-1&act.uqos=-1&act.rtt=-1&act.rttmax=-1"
                  "&act.rttavg=-1&act.maxpause=-1&act.umaxpause=-1&act.dtesttype=s1 "
                  "&act.utesttype=s1 &act.tcpmtu=-1&act.maxroutespeed=-1"))
      << body;
  // Without packet detail, TCP counters or a percentile table, their keys are left out altogether.
  EXPECT_FALSE(Has(body, "&detail.dms="));
  EXPECT_FALSE(Has(body, "&act.tcptx"));
  EXPECT_FALSE(Has(body, "slahighkbps"));
  // The console text comes from the snapshot, percent-encoded, so spaces become %20, newlines %0A
  // and '&' %26.
  EXPECT_TRUE(Has(body,
                  "&detail.console=Jan%2001%202026%2000%3A00%3A00%0A%0A"
                  "line%20one%0Aline%20two%20%26%20more%0A"))
      << body;
}

TEST_F(ReportFixture, FilledReportFigures) {
  // The middle entry moved no bytes, so the detail lists below hold only the first and third.
  const std::vector<DataTime> times = {{0, 100}, {10, 0}, {20, 300}};
  SetReportRtt(report, 10, 30, 20, 40'000);
  // Kbps, line speed, QoS per mille, max pause, average pause and the DataTimes: 50,000 Kbps shows
  // as dspeed=50000000 and 995 per mille as qos=100. The upload's QoS of -1 stays uqos=-1.
  SetReportDownload(report, 50'000, 80'000, 995, 12, 3, times);
  SetReportUpload(report, 20'000, 20'000, -1, 40, 5, times);
  // With 3 download sessions and 1 upload session, the expected route speeds are 3 × 40,000 =
  // 120,000 and 1 × 40,000 = 40,000, and dtesttype reads s3.
  SetReportSessions(report, 3, 1);
  // A 100-entry table that is 1000 everywhere gives 1000 for both SLA figures and for the detail
  // percentile list. The upload has no table, so its SLA keys are absent.
  std::vector<int32_t> table(100, 1000);
  SetReportPercentile(report, 0, 40, 50'000, table);
  // Ten send-side counters: the download report shows them as tcptx keys, and no tcprx key
  // appears.
  const uint32_t counters[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<int32_t> detail_ms = {5, 6};
  const std::vector<int32_t> detail_bytes = {50, 60};
  SetReportDownloadCounters(report, detail_ms, detail_bytes, 1500, counters);

  const std::string body = Body();
  struct Case {
    const char* part;
    bool present;
  } cases[] = {
      {"&act.dspeed=50000000&act.uspeed=20000000&act.qos=100&act.uqos=-1", true},
      {"&act.rtt=10&act.rttmax=30&act.rttavg=20&act.maxpause=12&act.umaxpause=40", true},
      {"&act.dtesttype=s3 &act.utesttype=s1 &act.tcpmtu=1500", true},
      {"&act.maxroutespeed=120000&act.umaxroutespeed=40000", true},
      // Ratio 80,000 / 40,000 = 2.0; shortfall 500 per mille = 50.0 %.
      {"&act.maxlinespeed=80000&act.concurrenttcp=2.0&act.tcpforcedidle=50.0", true},
      {"&act.umaxlinespeed=20000&act.uconcurrenttcp=1.0&act.utcpforcedidle=0.0", true},
      {"&act.dpctile=40&act.dpctkbps=50000&act.upctile=0&act.upctkbps=0"
       "&act.dslahighkbps=1000&act.dslalowkbps=1000",
       true},
      {"&act.uslahighkbps", false},
      {"&act.tcptxrtxtmo=1&act.tcptxrtxfast=2", true},
      {"&act.tcptxpersisttimeo=10&act.tcpmtu=1500", true},
      {"&act.tcprxpooo", false},
      // Entries without bytes are left out of the lists.
      {"&detail.dms=0,20,&detail.dby=100,300,&detail.xms=5,6,&detail.xby=50,60,"
       "&detail.dpctkbps=1000,",
       true},
      {"&detail.ums=0,20,&detail.uby=100,300,&detail.upctkbps=&detail.console=", true},
      {"%0ADownload%20packet%20detail%0A0%20100%0A20%20300%0A", true},
      {"%0AUpload%20packet%20detail%0A0%20100%0A20%20300%0A", true},
  };
  // SCOPED_TRACE names the failing part when one of the expectations fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(Has(body, c.part), c.present) << body;
  }
}

// The round trips of each direction follow the other figures; a direction
// without them, or without an idle figure, leaves its keys out.
TEST_F(ReportFixture, RoundTripsUnderLoad) {
  // The figures are in microseconds and are shown in ms to one decimal: 203,449 becomes 203.4,
  // 210,050 becomes 210.1 and 1,250 becomes 1.3.
  LatencyFigures down;
  down.loaded_median_us = 203'449;
  down.loaded_p90_us = 210'050;
  down.idle_median_us = 1'250;
  down.rpm = 295;
  LatencyFigures up = down;
  // An idle median of -1 means no idle figure, so the upload's uidrtt key must be missing.
  up.idle_median_us = -1;
  up.rpm = 7500;
  struct Case {
    const char* name;
    std::function<void(CSpeedReport*)> store;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  } cases[] = {
      {"neither", [](CSpeedReport*) {}, {}, {"ldrtt", "idrtt", "rpm="}},
      {"download only",
       [&](CSpeedReport* r) { SetReportLatency(r, 0, down); },
       {"&act.tcpmtu=-1", "&act.ldrtt=203.4&act.ldrtt90=210.1&act.idrtt=1.3&act.rpm=295&detail."},
       {"&act.uldrtt", "&act.urpm"}},
      {"both, the upload without idle",
       [&](CSpeedReport* r) {
         SetReportLatency(r, 0, down);
         SetReportLatency(r, 1, up);
       },
       {"&act.rpm=295&act.uldrtt=203.4&act.uldrtt90=210.1&act.urpm=7500"},
       {"&act.uidrtt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a report of its own, so one case's latency figures cannot carry over into the
    // next.
    CSpeedReport* r = nullptr;
    ASSERT_EQ(CreateSpeedReport(&r), 0);
    c.store(r);
    ReportSnapshot s = FixedSnapshot();
    const std::string body = SpeedReportBodyText(r, false, &s);
    for (const char* part : c.present) EXPECT_TRUE(Has(body, part)) << part << "\n" << body;
    for (const char* part : c.absent) EXPECT_FALSE(Has(body, part)) << part << "\n" << body;
    // The efficiency test's report has no place for them.
    EXPECT_FALSE(Has(SpeedReportBodyText(r, true, &s), "rpm="));
    FreeSpeedReport(r);
  }
}

// The upload's figures appear under speed.: 60,000 Kbps line speed becomes bandwidth=60000000,
// 40,000 route speed over 20,000 achieved becomes routeconc=2.0, and the RTT minimum 10 over
// maximum 40 matches rttconsistency=25.
TEST_F(ReportFixture, SpeedKindFigures) {
  SetReportRtt(report, 10, 40, 20, 30'000);
  SetReportDownload(report, 0, 0, 500, 1, 1, {});
  SetReportUpload(report, 20'000, 60'000, 1000, 40, 5, {});
  const std::string body = Body(true);
  EXPECT_EQ(body.rfind("plugin=speed&src=act&", 0), 0u);
  // The download moved nothing, so the upload block speaks.
  EXPECT_TRUE(Has(body,
                  "&speed.dspeed=0&speed.uspeed=20000000&speed.qos=50&speed.uqos=100&speed.rtt=10"
                  "&speed.rttmax=40&speed.rttavg=20&speed.rttconsistency=25&speed.maxpause=40"
                  "&speed.avgpause=5&speed.bandwidth=60000000&speed.routespeed=30000000"
                  "&speed.forcedidle=50&speed.routeconc=2.0&speed.dtesttype=s1 "
                  "&speed.utesttype=s1 &speed.dpctile=0"))
      << body;
  EXPECT_FALSE(Has(body, "runtime="));
}

// The "speed" body's rates are in bit/s whichever way the block was stored;
// a rate beyond 32 bits in bit/s can only be stored in Kbps.
TEST_F(ReportFixture, SpeedKindRatesInBitsPerSecond) {
  // 8,000,000 is given in bit/s and appears unchanged. 3,000,000 Kbps appears as 3,000,000,000
  // bit/s.
  struct Case {
    const char* name;
    std::function<void(CSpeedReport*)> store;
    const char* want;
  } cases[] = {
      {"stored in bit/s",
       [](CSpeedReport* r) { SetReportDownloadBps(r, 8'000'000, 9000, 990, 1, 1, {}); },
       "&speed.dspeed=8000000&speed.uspeed=0&"},
      {"stored in Kbps beyond 32 bits in bit/s",
       [](CSpeedReport* r) { SetReportDownload(r, 3'000'000, 3'100'000, 990, 1, 1, {}); },
       "&speed.dspeed=3000000000&speed.uspeed=0&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSpeedReport* r = nullptr;
    ASSERT_EQ(CreateSpeedReport(&r), 0);
    c.store(r);
    ReportSnapshot s = FixedSnapshot();
    const std::string body = SpeedReportBodyText(r, true, &s);
    EXPECT_NE(body.find(c.want), std::string::npos) << body;
    FreeSpeedReport(r);
  }
}

// The record is on the stack and has tag 0, so no call may take it as a report; a null pointer is
// refused with the same -3.
TEST_F(ReportFixture, InvalidRecordIsRefused) {
  CSpeedReport other;
  other.tag = 0;
  EXPECT_EQ(SetReportRtt(&other, 1, 2, 3, 4), -3);
  EXPECT_EQ(SetReportServer(nullptr, "x"), -3);
  int id = 0;
  EXPECT_EQ(GetReportTestId(&other, &id), -3);
  EXPECT_EQ(FreeSpeedReport(&other), -3);
}

// 3000 DataTimes and 5000 '%' characters, each of which expands when encoded, make the body long.
// The length counted with a null destination must equal the size of the text that is actually
// built.
TEST(ReportBodyTest, CountedLengthMatchesText) {
  CSpeedReport* r = nullptr;
  ASSERT_EQ(CreateSpeedReport(&r), 0);
  std::vector<DataTime> times;
  for (uint32_t i = 0; i < 3000; ++i) times.push_back({i, 1000 + i});
  SetReportDownload(r, 1, 2, 3, 4, 5, times);
  ReportSnapshot s = FixedSnapshot();
  s.log_text.assign(5000, '%');
  SpeedReportBody body{r, false, &s};
  const int counted = WriteSpeedReportBody(nullptr, &body);
  EXPECT_EQ(static_cast<size_t>(counted), SpeedReportBodyText(r, false, &s).size());
  FreeSpeedReport(r);
}

// Test kind 2 maps to the id "speed"; code 1 under it maps to the connect failure description.
TEST(SpeedErrorReportTest, IdAndDescription) {
  EXPECT_STREQ(ErrorReportId(2), "speed");
  EXPECT_STREQ(ErrorReportDescription(2, 1), "Speed: Could not connect to speed port");
}

TEST(ErrorReportTest, BodyRepeatsConsoleKey) {
  ReportSnapshot s = FixedSnapshot();
  // error.code 131073 is 2 × 65536 + 1, the test kind in the upper 16 bits and the code in the
  // lower. The body has an empty detail.console key before the one holding the snapshot's console.
  const std::string body = ErrorReportBodyText(2, 1, "srv", &s);
  EXPECT_EQ(body.rfind("plugin=error&src=act&testspecid=0&sid=rta.&testto=srv"
                       "&error.source=Quillon&error.type=Plugin&error.id=speed&error.code=131073"
                       "&error.desc=Speed: Could not connect to speed port"
                       "&detail.console=&detail.console=Jan%2001",
                       0),
            0u)
      << body;
}

}  // namespace
}  // namespace ombrel::engine
