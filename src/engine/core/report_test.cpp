#include "engine/core/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::engine {
namespace {

// A snapshot with fixed values, so bodies are predictable.
ReportSnapshot FixedSnapshot() {
  ReportSnapshot s;
  s.taken = true;
  s.info.client_address = 0x0A000001;  // 10.0.0.1
  s.info.default_sid = "rta.";
  s.runtime_seconds = 42;
  s.console_head = "Jan 01 2026 00:00:00\n\n";
  s.log_text = "line one\nline two & more\n";
  return s;
}

struct ReportFixture : testing::Test {
  void SetUp() override { ASSERT_EQ(CreateSpeedReport(&report), 0); }
  void TearDown() override { FreeSpeedReport(report); }
  std::string Body(bool speed_kind = false) {
    ReportSnapshot s = FixedSnapshot();
    return SpeedReportBodyText(report, speed_kind, &s);
  }
  CSpeedReport* report = nullptr;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ReportFixture, EmptyReportFigures) {
  report->server = "srv:8080";
  report->sid = "page";
  report->test_spec_id = 7;
  const std::string body = Body();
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
  EXPECT_FALSE(Has(body, "&detail.dms="));
  EXPECT_FALSE(Has(body, "&act.tcptx"));
  EXPECT_FALSE(Has(body, "slahighkbps"));
  EXPECT_TRUE(Has(body,
                  "&detail.console=Jan%2001%202026%2000%3A00%3A00%0A%0A"
                  "line%20one%0Aline%20two%20%26%20more%0A"))
      << body;
}

TEST_F(ReportFixture, FilledReportFigures) {
  const std::vector<DataTime> times = {{0, 100}, {10, 0}, {20, 300}};
  SetReportRtt(report, 10, 30, 20, 40'000);
  SetReportDownload(report, 50'000, 80'000, 995, 12, 3, times);
  SetReportUpload(report, 20'000, 20'000, -1, 40, 5, times);
  SetReportSessions(report, 3, 1);
  std::vector<int32_t> table(100, 1000);
  SetReportPercentile(report, 0, 40, 50'000, table);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(Has(body, c.part), c.present) << body;
  }
}

TEST_F(ReportFixture, SpeedKindFigures) {
  SetReportRtt(report, 10, 40, 20, 30'000);
  SetReportDownload(report, 0, 0, 500, 1, 1, {});
  SetReportUpload(report, 20'000, 60'000, 1000, 40, 5, {});
  const std::string body = Body(true);
  EXPECT_EQ(body.rfind("plugin=speed&src=act&", 0), 0u);
  // The download moved nothing, so the upload block speaks.
  EXPECT_TRUE(Has(body,
                  "&speed.dspeed=0&speed.uspeed=20000&speed.qos=50&speed.uqos=100&speed.rtt=10"
                  "&speed.rttmax=40&speed.rttavg=20&speed.rttconsistency=25&speed.maxpause=40"
                  "&speed.avgpause=5&speed.bandwidth=60000000&speed.routespeed=30000000"
                  "&speed.forcedidle=50&speed.routeconc=2.0&speed.dtesttype=s1 "
                  "&speed.utesttype=s1 &speed.dpctile=0"))
      << body;
  EXPECT_FALSE(Has(body, "runtime="));
}

TEST_F(ReportFixture, InvalidRecordIsRefused) {
  CSpeedReport other;
  other.tag = 0;
  EXPECT_EQ(SetReportRtt(&other, 1, 2, 3, 4), -3);
  EXPECT_EQ(SetReportServer(nullptr, "x"), -3);
  int id = 0;
  EXPECT_EQ(GetReportTestId(&other, &id), -3);
  EXPECT_EQ(FreeSpeedReport(&other), -3);
}

// Collects what the streamer sends; can refuse after a number of bytes.
struct RecordingSink {
  std::string data;
  std::vector<int> flushes;
  int refuse_after = -1;
  static int Take(const char* bytes, int length, void* self) {
    auto* s = static_cast<RecordingSink*>(self);
    s->flushes.push_back(length);
    int take = length;
    if (s->refuse_after >= 0) {
      take = std::min(length, s->refuse_after - static_cast<int>(s->data.size()));
      if (take < 0) take = 0;
    }
    s->data.append(bytes, static_cast<size_t>(take));
    return take;
  }
};

// Pieces of the given lengths, then the end.
struct PieceList {
  std::vector<size_t> lengths;
  static int Section(int index, std::string* piece, void* self) {
    auto* p = static_cast<PieceList*>(self);
    if (static_cast<size_t>(index) >= p->lengths.size()) return -1;
    piece->assign(p->lengths[static_cast<size_t>(index)], static_cast<char>('a' + index % 26));
    return static_cast<int>(piece->size());
  }
};

TEST(ReportSectionsTest, CountedAndSentBytesAgree) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
    std::vector<int> flushes;
  } cases[] = {
      {"small pieces flush past 960 bytes and at the end", {400, 400, 400, 10}, {1200, 10}},
      {"a large piece flushes at once", {600, 10}, {600, 10}},
      {"empty section sends nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceList pieces{c.pieces};
    const int counted = WriteReportSectionsTo(nullptr, nullptr, PieceList::Section, &pieces);
    RecordingSink sink;
    const int sent = WriteReportSectionsTo(RecordingSink::Take, &sink, PieceList::Section, &pieces);
    EXPECT_EQ(counted, sent);
    EXPECT_EQ(static_cast<size_t>(sent), sink.data.size());
    EXPECT_EQ(sink.flushes, c.flushes);
  }
}

TEST(ReportSectionsTest, ShortSendEndsTheSection) {
  PieceList pieces{{600, 600, 600}};
  RecordingSink sink;
  sink.refuse_after = 700;
  const int sent = WriteReportSectionsTo(RecordingSink::Take, &sink, PieceList::Section, &pieces);
  EXPECT_EQ(sent, 700);
  EXPECT_EQ(sink.flushes.size(), 2u);  // the third piece is never produced
}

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

TEST(ReportHeaderTest, OptionalParts) {
  ReportHeaderInfo info;
  info.client_address = 0x7F000001;
  info.default_sid = "agent/title";
  ReportExtra extra;
  extra.client_address = 0xC0A80001;
  extra.texts = {"cap.x=1", "cap.y=2"};
  ReportHeaderInfo full = info;
  full.connection = "WiFi";
  full.legacy_agent = "box";
  full.has_wifi = true;
  full.wifi_signal = -60;
  full.wifi_quality = 80;
  struct Case {
    const char* name;
    const ReportHeaderInfo* info;
    const ReportExtra* extra;
    int test_id;
    const char* sid;
    int proxy;
    const char* want;
  } cases[] = {
      {"defaults", &info, nullptr, 0, nullptr, 0,
       "plugin=k&src=act&ip=127.0.0.1&pxy=n&testto=s&testspecid=3&sid=agent/title"},
      {"test id, sid and proxy", &info, nullptr, 9, "x", 1,
       "plugin=k&src=act&ip=127.0.0.1&pxy=y&testto=s&testspecid=3&sid=x&testid=9"},
      {"extra address and texts", &info, &extra, 0, "x", 0,
       "plugin=k&src=act&ip=192.168.0.1&pxy=n&testto=s&testspecid=3&sid=x&cap.x=1&cap.y=2"},
      {"connection, legacy agent and WiFi", &full, nullptr, 0, "x", 0,
       "plugin=k&src=act&ip=127.0.0.1&pxy=n&testto=s&testspecid=3&sid=x&connection=WiFi"
       "&legagent=box&wifisig=-60&wifiq=80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildReportHeader(*c.info, c.extra, "k", "s", 3, c.test_id, c.sid, c.proxy), c.want);
  }
}

TEST(ParseReportReplyTest, Table) {
  struct Case {
    const char* reply;
    int want_report, want_test, want_last;
  } cases[] = {
      {"kvrid=123&testid=45", 123, 45, 45},
      {"testid=45&kvrid=123", 123, -1, 123},  // the test id must follow the report id
      {"ok", -1, -1, 0},
      {"testid=45", -1, 45, 45},
      {"kvrid=&kvrid=77", 77, -1, 77},
      {"kvrid=0", -1, -1, 0},
      {"kvrid=99999999999999", 2147483647, -1, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    int report_id = 5, test_id = 5;
    EXPECT_EQ(ParseReportReply(c.reply, &report_id, &test_id), c.want_last);
    EXPECT_EQ(report_id, c.want_report);
    EXPECT_EQ(test_id, c.want_test);
  }
}

TEST(ErrorReportTest, IdsAndDescriptions) {
  struct Case {
    int type, index;
    const char* id;
    const char* desc;
  } cases[] = {
      {0, 1, "ACT", "-"},
      {2, 1, "speed", "Speed: Could not connect to speed port"},
      {6, 1, "", "-"},
      {17, 1, "dhcp", "DHCP: Failed to bind to DHCP client port. May require admin privileges"},
      {18, 0, "-", "-"},
      {4096, 2, "ping", "Ping: Failed to create raw socket"},
      {4097, 1, "-", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.index);
    EXPECT_STREQ(ErrorReportId(c.type), c.id);
    EXPECT_STREQ(ErrorReportDescription(c.type, c.index), c.desc);
  }
}

TEST(ErrorReportTest, BodyRepeatsConsoleKey) {
  ReportSnapshot s = FixedSnapshot();
  const std::string body = ErrorReportBodyText(2, 1, "srv", &s);
  EXPECT_EQ(body.rfind("plugin=error&src=act&testspecid=0&sid=rta.&testto=srv"
                       "&error.source=Quillon&error.type=Plugin&error.id=speed&error.code=131073"
                       "&error.desc=Speed: Could not connect to speed port"
                       "&detail.console=&detail.console=Jan%2001",
                       0),
            0u)
      << body;
  const std::string general = ErrorReportBodyText(0, 0, nullptr, &s);
  EXPECT_TRUE(Has(general, "&sid=rta.&error.source=Quillon&error.type=GeneralError&error.id=ACT"));
}

}  // namespace
}  // namespace ombrel::engine
