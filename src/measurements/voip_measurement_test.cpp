/*
 * Runs CVoIPTest end to end against a scripted engine so that parsing, formatting and page
 * messages can be checked exactly. Script holds every answer and records what the test object
 * passed in. ScriptedAccess hands out a ScriptedEngine that reads and writes the same Script
 * through a pointer it does not own. The fixture runs a whole test on a query through
 * CollectingRequest, which gathers every page message into sent under the fixture's mutex. The
 * cases then check the result text and the sent messages for defaults, SIP and per-packet lists, a
 * failed direction, refused parameters and the progress cap.
 */
#include "measurements/voip_measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/handle.h"
#include "measurements/page_capture_test_util.h"
#include "session/page_commands.h"

namespace ombrel::measurements {
namespace {

// Marks a lost packet in Script::packets. INT32_MIN is used because no real delay takes that
// value.
constexpr int kLostPacket = INT32_MIN;

// What the scripted handle answers; per direction [0] up, [1] down.
struct Script {
  // The defaults make a completed test whose upstream and downstream figures differ, so swapped
  // directions would show in the expected text.
  int state = engine::kStateComplete;
  int progress = 100;
  // One return code per direction, shared by jitter, packets, MOS, E-model and both detail reads.
  // A nonzero value fails every one of that direction's reads.
  int direction_rc[2] = {0, 0};
  int avg_jitter[2] = {123, 40};
  int max_jitter[2] = {300, 80};
  int order[2] = {10000, 9950};
  int loss[2] = {150, 0};
  int discards[2] = {0, 30};
  int mos[2] = {36, 43};
  int rfactor[2] = {884, 932};
  int emos[2] = {430, 441};
  // Per packet of the engine's stream: delay tenths, or kLostPacket.
  std::vector<int> packets = {12, kLostPacket, -5};
  // Only the return code is scripted. Rtt always answers 1, 2 and 4 with samples {1, 2, 4}.
  int rtt_rc = 0;
  // Register, invite and bye in that order. The -1 for bye drives the SIP warning when bye is
  // requested.
  int sip[3] = {20, 30, -1};
  int alg = 1;
  // The reads succeed but give -1, so the STUN fields show -1 with no warning and no mapped
  // address is given.
  int stun_result = -1;
  int stun_ms = -1;
  bool started = false;
  bool created = false;
  VoipCreateArgs args;
  VoipOptions options;
};

class ScriptedEngine final : public VoipEngine {
 public:
  explicit ScriptedEngine(Script* s) : s_(s) {}
  void Configure(const VoipOptions& o) override { s_->options = o; }
  int Start() override {
    s_->started = true;
    return 0;
  }
  int State() override { return s_->state; }
  int Progress(int* percent) override {
    *percent = s_->progress;
    return 0;
  }
  // Reports only the length of the scripted stream. The test object sizes its lists from its own
  // packet_count instead.
  int PacketsPerTest(int* packets) override {
    *packets = static_cast<int>(s_->packets.size());
    return 0;
  }
  int Jitter(bool up, int* average, int* maximum) override {
    const int d = up ? 0 : 1;
    *average = s_->avg_jitter[d];
    *maximum = s_->max_jitter[d];
    return s_->direction_rc[d];
  }
  int Packets(bool up, int* order, int* loss, int* discards) override {
    const int d = up ? 0 : 1;
    *order = s_->order[d];
    *loss = s_->loss[d];
    *discards = s_->discards[d];
    return s_->direction_rc[d];
  }
  int Mos(bool up, int* mos10) override {
    *mos10 = s_->mos[up ? 0 : 1];
    return s_->direction_rc[up ? 0 : 1];
  }
  int EModel(bool up, int* rfactor10, int* emos100) override {
    *rfactor10 = s_->rfactor[up ? 0 : 1];
    *emos100 = s_->emos[up ? 0 : 1];
    return s_->direction_rc[up ? 0 : 1];
  }
  // Gives 0 for lost packets and for slots past the scripted stream, so only the loss values
  // decide how they are shown.
  int DelayDetail(bool up, int* values, int first, int count) override {
    if (int rc = s_->direction_rc[up ? 0 : 1]) return rc;
    for (int i = 0; i < count; ++i) {
      const size_t at = static_cast<size_t>(first + i);
      values[i] = at < s_->packets.size() && s_->packets[at] != kLostPacket ? s_->packets[at] : 0;
    }
    return 0;
  }
  int LossDetail(bool up, int* values, int first, int count) override {
    if (int rc = s_->direction_rc[up ? 0 : 1]) return rc;
    for (int i = 0; i < count; ++i) {
      const size_t at = static_cast<size_t>(first + i);
      // Past the stream gives -1 (shown as "?"), a lost packet gives 1 (shown as "-") and any
      // other packet gives 0.
      values[i] = at >= s_->packets.size() ? -1 : s_->packets[at] == kLostPacket ? 1 : 0;
    }
    return 0;
  }
  int Rtt(int* minimum, int* average, int* maximum, std::vector<int32_t>* samples) override {
    *minimum = 1;
    *average = 2;
    *maximum = 4;
    *samples = {1, 2, 4};
    return s_->rtt_rc;
  }
  // Always succeeds, so failed methods show only through negative values.
  int SipResults(int* r, int* i, int* b) override {
    *r = s_->sip[0];
    *i = s_->sip[1];
    *b = s_->sip[2];
    return 0;
  }
  int SipAlg(int* alg) override {
    *alg = s_->alg;
    return 0;
  }
  int StunResult(int* result) override {
    *result = s_->stun_result;
    return 0;
  }
  int StunMs(int* ms) override {
    *ms = s_->stun_ms;
    return 0;
  }
  // Gives a mapped address only when stun_result is 1, which none of the cases set, so no stunmap
  // field is expected.
  int StunMapped(uint32_t* address, int* port) override {
    if (s_->stun_result != 1) return engine::kErrNoData;
    *address = 0xC0000201;
    *port = 4242;
    return 0;
  }
  // Fixed ids: 77 appears as repid. GroupId's 12 appears as gid only when the query gives a
  // groupid.
  int ReportId(int* id) override {
    *id = 77;
    return 0;
  }
  int GroupId(int* id) override {
    *id = 12;
    return 0;
  }

 private:
  Script* s_;
};

class ScriptedAccess final : public VoipEngineAccess {
 public:
  explicit ScriptedAccess(Script* s) : s_(s) {}
  // Records args and marks creation, so the refusal cases can check that Create was never reached.
  int Create(const VoipCreateArgs& args, std::unique_ptr<VoipEngine>* out) override {
    s_->args = args;
    s_->created = true;
    *out = std::make_unique<ScriptedEngine>(s_);
    return 0;
  }

 private:
  Script* s_;
};

struct VoipObjectTest : testing::Test {
  // Runs a whole test for the query; the page's messages land in `sent`.
  std::string RunWith(const std::string& query) {
    // Every query gets a VoIP test type and a loopback server, so an empty query runs on the
    // defaults.
    session::TestRequest request =
        CollectingRequest("testtype=voip&testto=127.0.0.1:1&" + query, mutex, sent);
    // script outlives this local test object, so the engine's pointer stays valid until RunWith
    // returns.
    CVoIPTest test(request, std::make_shared<ScriptedAccess>(&script));
    test.RunTest();
    return test.result_text();
  }
  // Takes the mutex given to CollectingRequest, so reading sent does not overlap with messages
  // still being appended.
  bool Sent(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::find(sent.begin(), sent.end(), text) != sent.end();
  }
  bool SentStarting(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::any_of(sent.begin(), sent.end(),
                       [&](const std::string& s) { return s.rfind(text, 0) == 0; });
  }
  // Each message is cut to 200 characters so failure output stays readable.
  std::string AllSent() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const std::string& s : sent) all += s.substr(0, 200) + "\n";
    return all;
  }

  Script script;
  std::mutex mutex;
  std::vector<std::string> sent;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(VoipObjectTest, DefaultsAndTheirResultMessage) {
  // An empty query checks every default. It also checks the exact text that the worked units
  // produce.
  const std::string r = RunWith("");
  const VoipCreateArgs& a = script.args;
  EXPECT_EQ(a.bytes_per_packet, 160);
  EXPECT_EQ(a.seconds, 10);
  EXPECT_EQ(a.packets_per_second, 50);
  EXPECT_EQ(a.discard_ms, 50);
  EXPECT_EQ(a.lines, 1);
  EXPECT_FALSE(a.do_register || a.do_invite || a.do_bye);
  EXPECT_EQ(a.server, "127.0.0.1:1");
  EXPECT_FALSE(script.options.sip_udp);
  EXPECT_FALSE(script.options.rfc_jitter);
  EXPECT_FALSE(script.options.stun);
  EXPECT_EQ(script.options.cseq_base, -1);
  EXPECT_EQ(script.options.rtt_tests, 5);
  EXPECT_TRUE(script.started);
  // No SIP fields, no verdict, STUN off without a warning.
  EXPECT_TRUE(r.rfind("&stundet=-1&stunserver=&stunms=-1&rttmin=1&rttav=2&rttmax=4", 0) == 0) << r;
  EXPECT_FALSE(Has(r, "&reg=") || Has(r, "&inv=") || Has(r, "&bye=")) << r;
  EXPECT_TRUE(Has(r, "&alg=NA")) << r;
  // The STUN reads succeed with -1, so no STUN warning message may be sent.
  EXPECT_FALSE(SentStarting("%%010100020101020000The test failed to retrieve stun")) << AllSent();
  // Worked values: 123 tenths, 150 hundredths, MOS x 10 of 36.
  EXPECT_TRUE(Has(r, "&upmaxjit=30.00&upavgjit=12.30&dwmaxjit=8.00&dwavgjit=4.00")) << r;
  EXPECT_TRUE(Has(r, "&uporder=100.0&uploss=1.5&updisc=0.0&dworder=99.5&dwloss=0.0&dwdisc=0.3"))
      << r;
  EXPECT_TRUE(Has(r, "&mos=3.6&dmos=4.3&rfactor=88.4&drfactor=93.2&emos=4.30&demos=4.41")) << r;
  EXPECT_TRUE(Has(r, "&rttraw=1,2,4&vlines=1")) << r;
  EXPECT_TRUE(Has(r, "&lines=1")) << r;
  // The closing messages are matched in full: progress 100, the end mark, the complete message
  // carrying r, and the report ids without a group.
  EXPECT_TRUE(Sent("%%010100010401020000100")) << AllSent();
  EXPECT_TRUE(Sent("%%010100010601000000")) << AllSent();
  EXPECT_TRUE(Sent("%%010100010701020000100" + r)) << AllSent();
  EXPECT_TRUE(Sent("%%020100012001020000&repid=77")) << AllSent();
  EXPECT_TRUE(SentStarting("%%010100015001020000&ad=")) << AllSent();
}

TEST_F(VoipObjectTest, SipFieldsVerdictAndPerPacketLists) {
  // One line at 2 packets per second for 2 seconds gives packet_count 4, one more than the three
  // scripted packets. stunport=0 passes because its minimum is 0.
  const std::string r = RunWith(
      "siptests=RIBF&siptype=TCP&r3=yes&stun=yes&stundomainname=stun.example&stunport=0&"
      "testid=41&groupid=3&packetspersecond=2&simulationseconds=2");
  EXPECT_TRUE(script.options.sip_udp);  // only the exact "tcp" means TCP
  EXPECT_TRUE(script.options.rfc_jitter);
  EXPECT_TRUE(script.options.stun);
  // Zero passes through unchanged, because it is within the allowed range rather than treated as
  // unset.
  EXPECT_EQ(script.options.stun_port, 0);
  EXPECT_EQ(script.options.cseq_base, 41);
  EXPECT_EQ(script.options.group_id, 3);
  // The scripted STUN result is still -1, but the server field now shows the requested host.
  EXPECT_TRUE(Has(r, "&stundet=-1&stunserver=stun.example")) << r;
  // BYE failed: -1 and the SIP warning.
  EXPECT_TRUE(Has(r, "&reg=20&inv=30&bye=-1&alg=Y")) << r;
  EXPECT_TRUE(
      Sent("%%010100020101020000Some SIP results could not be retrieved. This could be "
           "due to a timeout or a port being blocked."))
      << AllSent();
  // Four packets asked, three in the engine's stream, the second lost.
  EXPECT_TRUE(Has(r, "&jdu=1.20,-,-0.50,?&jdd=1.20,-,-0.50,?")) << r;
  EXPECT_TRUE(Has(r, "&vlu=0.00,-,0.00,?&vld=0.00,-,0.00,?")) << r;
  // A groupid in the query makes OnTestEnd use the engine's group 12 and the message form that
  // starts with "repid=".
  EXPECT_TRUE(SentStarting("%%030100012001020000repid=77&gid=12&ct=")) << AllSent();
}

TEST_F(VoipObjectTest, ADirectionThatDidNotRunGivesItsWarning) {
  // Fails every downstream read, while upstream keeps its scripted values.
  script.direction_rc[1] = engine::kErrNoData;
  // SipAlg succeeds with -1, so the verdict is "NA" and not the "-" of a failed read.
  script.alg = -1;
  const std::string r = RunWith("siptests=F&stun=yes&stundomainname=s");
  EXPECT_TRUE(Has(r, "&dwmaxjit=-1&dwavgjit=-1")) << r;
  EXPECT_TRUE(Has(r, "&dworder=-1&dwloss=-1&dwdisc=-1")) << r;
  EXPECT_TRUE(Has(r, "&mos=-1&dmos=-1&rfactor=-1&drfactor=-1&emos=-1&demos=-1")) << r;
  EXPECT_TRUE(Has(r, "&alg=NA")) << r;
  // The downstream per-packet lists fail on their own. The upstream lists are still built.
  EXPECT_TRUE(Has(r, "&jdd=error")) << r;
  EXPECT_TRUE(Has(r, "&vld=error")) << r;
  EXPECT_TRUE(Sent("%%010100020101020000The MOS score could not be retrieved")) << AllSent();
  EXPECT_TRUE(
      Sent("%%010100020101020000Some downstream results could not be retrieved. This "
           "indicates that the port required for testing is blocked."))
      << AllSent();
  // Only the failed direction's warning may be sent.
  EXPECT_FALSE(SentStarting("%%010100020101020000Some upstream")) << AllSent();
}

TEST_F(VoipObjectTest, OutOfRangeParametersAreRefusedBeforeTheEngine) {
  // Each query breaks one bound. lines=20&packetspersecond=1000 and the lines, packetspersecond
  // and simulationseconds combination pass each single bound and are refused by the product rows.
  // The huge values would overflow long long without the saturating product.
  for (const char* query :
       {"packetspersecond=0", "lines=0", "simulationseconds=0", "bytesperpacket=2000",
        "packetspersecond=1001", "lines=101", "lines=20&packetspersecond=1000",
        "simulationseconds=121", "discardms=-1", "rttnumtests=101", "stunport=70000",
        "lines=100&packetspersecond=100&simulationseconds=120",
        "lines=9999999999999&packetspersecond=9999999999999&simulationseconds=-9999999999",
        // The STUN server's name reaches the log: it must be one.
        "stun=yes&stundomainname=stun.example\r\nInjected", "stun=yes&stundomainname=a=b"}) {
    SCOPED_TRACE(query);
    // Script and sent are reset so that each query is judged on its own run.
    script = Script{};
    sent.clear();
    RunWith(query);
    // Refusal must come before Create, and some message must still reach the page.
    EXPECT_FALSE(script.created);
    EXPECT_TRUE(SentStarting("%%")) << AllSent();
  }
}

TEST_F(VoipObjectTest, ProgressStopsAt90) {
  session::SessionSettings settings;
  session::TestRequest request;
  request.owner = std::make_shared<session::QLNTestInstance>(std::move(settings));
  // The request is built by hand and only CreateTest is called, so the engine is created but never
  // started.
  request.request_text = "!!01010000000012020020testtype=voip&testto=127.0.0.1:1";
  CVoIPTest test(request, std::make_shared<ScriptedAccess>(&script));
  ASSERT_EQ(test.CreateTest("x"), 0);
  // The scripted 100 is held at 90, while the scripted 40 passes through unchanged.
  EXPECT_EQ(test.GetProgress(), 90);
  script.progress = 40;
  EXPECT_EQ(test.GetProgress(), 40);
}

}  // namespace
}  // namespace ombrel::measurements
