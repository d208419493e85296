#include "engine/core/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/form_codec.h"
#include "engine/core/engine_log.h"
#include "engine/core/report_test_util.h"
#include "engine/core/run_context.h"

namespace ombrel::engine {
namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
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

// The session id and the server text come from the page. Whatever they hold,
// the server reads them back as they were, each in its own field, and the
// body stays one line.
TEST(ReportHeaderTest, PageTextsStayInTheirFields) {
  ReportHeaderInfo info;
  info.client_address = 0x7F000001;
  const char* values[] = {
      "x&testid=666", "x=1", "a b+c%41", "x\r\nPOST /evil HTTP/1.1\r\n", "x#y;z", "caf\xC3\xA9",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    const std::string header = BuildReportHeader(info, nullptr, "k", value, 3, 0, value, 0);
    EXPECT_EQ(header.find_first_of("\r\n"), std::string::npos);
    const auto fields = base::ParseQuery(header, 16);
    ASSERT_TRUE(fields.has_value());
    const std::vector<base::Field> want = {
        {"plugin", "k"},   {"src", "act"},      {"ip", "127.0.0.1"}, {"pxy", "n"},
        {"testto", value}, {"testspecid", "3"}, {"sid", value},
    };
    EXPECT_EQ(*fields, want);
  }
  // Ordinary values go out as they always did.
  EXPECT_EQ(BuildReportHeader(info, nullptr, "k", "ts.example:8080", 3, 0, "Ab-1_2.x", 0),
            "plugin=k&src=act&ip=127.0.0.1&pxy=n&testto=ts.example:8080&testspecid=3&sid=Ab-1_2.x");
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

// The key a server gives with the report id reaches the page's message with
// that id; an older server's reply, or a key that is not plain hexadecimal,
// adds nothing.
TEST(ParseReportReplyTest, TheKeyGoesWithItsReport) {
  struct Case {
    const char* reply;
    int id;
    const char* field;
  } cases[] = {
      {"kvrid=901&testid=4&kvrkey=00ff9a", 901, "&repkey=00ff9a"},
      {"kvrid=902&testid=4", 902, ""},
      {"kvrid=903&testid=4&kvrkey=12%26x=1", 903, ""},
      {"kvrid=904&kvrkey=", 904, ""},
      {"kvrkey=abcd&kvrid=905", 905, ""},  // a key before the id is no key of it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    int report_id = 0;
    int test_id = 0;
    ParseReportReply(c.reply, &report_id, &test_id);
    EXPECT_EQ(report_id, c.id);
    EXPECT_EQ(ReportKeyField(c.id), c.field);
  }
  const std::string long_key(200, 'a');
  int report_id = 0;
  int test_id = 0;
  ParseReportReply("kvrid=906&kvrkey=" + long_key, &report_id, &test_id);
  EXPECT_EQ(ReportKeyField(906), "");
}

// Two pages' runs get report 5 from two servers: each page is told its own
// report's key, never the other's.
TEST(ParseReportReplyTest, EachRunKeepsItsOwnKeys) {
  const RunContextRef a = NewRunContext();
  const RunContextRef b = NewRunContext();
  int report_id = 0;
  int test_id = 0;
  {
    ScopedRun in_a(a);
    ParseReportReply("kvrid=5&testid=1&kvrkey=aaaa", &report_id, &test_id);
  }
  {
    ScopedRun in_b(b);
    ParseReportReply("kvrid=5&testid=1&kvrkey=bbbb", &report_id, &test_id);
  }
  ScopedRun in_a(a);
  EXPECT_EQ(ReportKeyField(5), "&repkey=aaaa");
  ScopedRun in_b(b);
  EXPECT_EQ(ReportKeyField(5), "&repkey=bbbb");
}

// A web server that is no test server may answer the report with anything
// at all: the log (the page's audit) keeps the ids read from it, never its
// text.
TEST(ParseReportReplyTest, OnlyTheIdsReachTheLog) {
  ASSERT_EQ(SetEngineLogSize(1 << 16), 0);
  struct Case {
    const char* reply;
    const char* logged;
    const char* never;
  } cases[] = {
      {"kvrid=123&testid=45", "kvrid=123&testid=45\n", ""},
      {"kvrid=7\nroot:x:0:0:root:/root:/bin/bash\ntestid=9", "kvrid=7&testid=9\n", "root:x"},
      {"<html><body>intranet secret</body></html>", "Report reply without ids\n", "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    StartThreadLogCapture();
    int report_id = 0;
    int test_id = 0;
    ParseReportReply(c.reply, &report_id, &test_id);
    const std::string log = CurrentCaptureText();
    EndThreadLog();
    EXPECT_EQ(log, c.logged);
    if (*c.never != '\0') {
      EXPECT_EQ(log.find(c.never), std::string::npos);
    }
  }
}

TEST(ErrorReportTest, IdsAndDescriptions) {
  struct Case {
    int type, index;
    const char* id;
    const char* desc;
  } cases[] = {
      {0, 1, "ACT", "-"},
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

TEST(ErrorReportTest, GeneralBody) {
  ReportSnapshot s = FixedSnapshot();
  const std::string general = ErrorReportBodyText(0, 0, nullptr, &s);
  EXPECT_TRUE(Has(general, "&sid=rta.&error.source=Quillon&error.type=GeneralError&error.id=ACT"));
}

// A kind names its own error reports; the core needs no edit for it.
TEST(ErrorReportTest, KindsRegisterTheirReports) {
  RegisterErrorReportKind(10, "newkind", {{3, "New kind: port refused"}});
  EXPECT_STREQ(ErrorReportId(10), "newkind");
  EXPECT_STREQ(ErrorReportDescription(10, 3), "New kind: port refused");
  EXPECT_STREQ(ErrorReportDescription(10, 1), "-");
  // A kind moving in replaces the rows the core kept for it.
  RegisterErrorReportKind(7, "capacity", {{1, "Capacity: refused"}});
  EXPECT_STREQ(ErrorReportDescription(7, 1), "Capacity: refused");
  EXPECT_STREQ(ErrorReportDescription(7, 2), "-");
}

}  // namespace
}  // namespace ombrel::engine
