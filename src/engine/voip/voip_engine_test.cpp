// The VoIP handle: creation limits, a whole run against the reference test
// server on loopback, runs whose streams never start or are stopped, and the
// report body.

#include "engine/voip/voip_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/core/engine_clock.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/run_context.h"
#include "engine/core/server_config.h"
#include "engine/core/target_gate.h"
#include "engine/core/target_policy_test_util.h"
#include "engine/speed/log_capture_test_util.h"
#include "engine/voip/voip_handle.h"
#include "engine/voip/voip_server_test_util.h"
#include "platform/wait_until_test_util.h"
#include "protocol/server_protocol.h"

namespace ombrel::engine {
namespace {

using platform::testing_support::WaitUntil;

// Substring test used on log text and report bodies.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Drives CreateVoipTest through each rejection and each limit, then checks packets per test and
// that results are refused before a run.
TEST(VoipEngine, CreationValidatesAndLimits) {
  struct Case {
    const char* name;
    const char* server;
    int pps, seconds, lines, size;
    int rc;
    int packets;
  };
  // Columns: name, server, per-line rate, seconds, lines, packet size, expected code, expected
  // packets per test. With 3 lines, 50 pps for 10 s gives 1500.
  const Case cases[] = {
      {"defaults", "127.0.0.1:1", 50, 10, 1, 160, 0, 500},
      {"lines multiply the rate", "127.0.0.1:1", 50, 10, 3, 160, 0, 1500},
      {"no server", "", 50, 10, 1, 160, kErrServerUnreachable, 0},
      {"no rate", "127.0.0.1:1", 0, 10, 1, 160, kErrInvalidParameter, 0},
      {"no seconds", "127.0.0.1:1", 50, 0, 1, 160, kErrInvalidParameter, 0},
      {"no lines", "127.0.0.1:1", 50, 10, 0, 160, kErrInvalidParameter, 0},
      {"negative rate", "127.0.0.1:1", -50, 10, 1, 160, kErrInvalidParameter, 0},
      {"total rate too high", "127.0.0.1:1", 5001, 10, 2, 160, kErrInvalidParameter, 0},
      // 1000 packets a second for 600 s: 300 s of them.
      {"packets limited", "127.0.0.1:1", 1000, 600, 1, 160, 0, 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    VoipTestHandle* h = nullptr;
    // Discard 50 ms, priority 0, no SIP steps, console echo 0.
    EXPECT_EQ(
        CreateVoipTest(&h, "s", c.server, "", c.size, c.seconds, c.pps, 50, c.lines, 0, 0, 0, 0, 0),
        c.rc);
    // A rejected creation must leave the out pointer null.
    if (c.rc != 0) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    int packets = 0;
    EXPECT_EQ(GetVoipPacketsPerTest(h, &packets), 0);
    EXPECT_EQ(packets, c.packets);
    // Results before the run: the test is still to come.
    int jitter = 0;
    // Before any run the state is still initialising, so Ended answers busy rather than no data.
    EXPECT_EQ(GetVoipUpJitter(h, &jitter, nullptr), kErrTestBusy);
    EXPECT_EQ(DestroyVoipTest(h), 0);
    // Only the case whose duration was shortened must log the limit line.
    if (c.packets == 300000) {
      EXPECT_TRUE(Has(log.Text(), "CreateVoipTest: Packets per test limited to 300000\r\n"));
    }
  }
  // Packet sizes are kept within one frame and never below the header.
  for (const auto& [asked, kept] :
       {std::pair{2000, 1468u}, std::pair{0, 18u}, std::pair{160, 160u}}) {
    VoipTestHandle* h = nullptr;
    ASSERT_EQ(CreateVoipTest(&h, "s", "127.0.0.1:1", "", asked, 1, 50, 50, 1, 0, 0, 0, 0, 0), 0);
    // Reads packet_size directly to see the clamp: 2000 drops to 1468 and 0 rises to 18.
    EXPECT_EQ(h->packet_size, kept);
    DestroyVoipTest(h);
  }
  // A null handle is refused before the state output is touched.
  EXPECT_EQ(GetVoipTestState(nullptr, nullptr), kErrInvalidHandle);
}

// What RunVoip hands back: the final state, the LastError code and the captured log.
struct RunOutcome {
  int state = 0;
  int error = 0;
  std::string log;
};

// Creates, configures with `setup`, runs to the end and reads the state.
// Without `tickets` the run asks the server for none (for this run only).
template <typename Setup, typename Check>
RunOutcome RunVoip(const std::string& server, Setup setup, Check check, bool tickets = false) {
  // The server config cache is cleared so that each run resolves its own loopback server.
  ClearServerConfigCache();
  ScopedLogCapture log;
  // tickets_off is the inverse of the tickets argument.
  CurrentRunPointer()->tickets_off.store(!tickets);
  RunOutcome r;
  VoipTestHandle* h = nullptr;
  // One line at 50 pps for 1 s gives a 50-packet stream each way; REGISTER, INVITE and BYE are all
  // on, and the test server also receives the report.
  EXPECT_EQ(CreateVoipTest(&h, "engine-test", server.c_str(), server.c_str(), 160, 1, 50, 50, 1, 0,
                           1, 1, 1, 0),
            0);
  // Two round-trip tests and the SIP UDP and ALG options are set before the caller's setup, so
  // setup can override them.
  SetVoipRttTests(h, 2);
  SetVoipSipOptions(h, 1, 1);
  setup(h);
  // wait = 1, so the state and LastError read below are the run's final ones.
  EXPECT_EQ(StartVoipTest(h, 1), 0);
  GetVoipTestState(h, &r.state);
  r.error = h->LastError.load();
  check(h);
  DestroyVoipTest(h);
  r.log = log.Text();
  return r;
}

// A full run against the reference server: both directions lossless, SIP timings, ALG verdict,
// round trips, report id, and the report body's fields.
TEST(VoipEngine, WholeRunAgainstTheReferenceServer) {
  voip::testutil::VoipTestServer server;
  ASSERT_TRUE(server.Start());
  std::string body;
  const RunOutcome r = RunVoip(
      server.Text(), [](VoipTestHandle*) {},
      [&](VoipTestHandle* h) {
        for (const bool up : {true, false}) {
          SCOPED_TRACE(up ? "up" : "down");
          int order = 0, loss = -1, discards = -1, mos = 0, average = -2;
          EXPECT_EQ((up ? GetVoipUpPackets : GetVoipDownPackets)(h, &order, &loss, &discards), 0);
          EXPECT_EQ(loss, 0);
          // Order is in hundredths of a percent, so 10000 means every packet in order.
          EXPECT_EQ(order, 10000);
          EXPECT_EQ((up ? GetVoipUpMos : GetVoipDownMos)(h, &mos), 0);
          // MOS is in tenths, so at least 4.0.
          EXPECT_GE(mos, 40);
          EXPECT_EQ((up ? GetVoipUpJitter : GetVoipDownJitter)(h, &average, nullptr), 0);
          EXPECT_GE(average, 0);
          int values[3] = {9, 9, 9};
          // Packets 48 and 49 exist in the 50-packet stream; the third slot, 50, lies beyond it.
          EXPECT_EQ((up ? GetVoipUpLossDetail : GetVoipDownLossDetail)(h, values, 48, 3), 0);
          EXPECT_EQ(values[0], 0);
          EXPECT_EQ(values[2], -1);  // beyond the stream
          // Starting at 50, one past the last packet, is no data rather than a padded read.
          EXPECT_EQ((up ? GetVoipUpLossDetail : GetVoipDownLossDetail)(h, values, 50, 1),
                    kErrNoData);
        }
        int reg = -2, inv = -2, bye = -2, alg = -2;
        EXPECT_EQ(GetVoipSipResults(h, &reg, &inv, &bye), 0);
        EXPECT_GE(reg, 0);
        EXPECT_GE(inv, 0);
        EXPECT_GE(bye, 0);
        EXPECT_EQ(GetVoipSipAlg(h, &alg), 0);
        // The reference server gives a run without an ALG, so the verdict is 0.
        EXPECT_EQ(alg, 0);
        int stun = 0, stun_ms = 0;
        EXPECT_EQ(GetVoipStunResult(h, &stun), 0);
        // STUN was never enabled, so both STUN getters give -1.
        EXPECT_EQ(stun, -1);
        EXPECT_EQ(GetVoipStunMs(h, &stun_ms), 0);
        EXPECT_EQ(stun_ms, -1);
        int rtt_count = 0;
        EXPECT_EQ(GetVoipRtt(h, nullptr, nullptr, nullptr, nullptr, &rtt_count), 0);
        // Matches the two round-trip tests set in RunVoip.
        EXPECT_EQ(rtt_count, 2);
        int report = 0;
        EXPECT_EQ(GetVoipReportId(h, &report), 0);
        // A report id above zero shows that the report reached the server.
        EXPECT_GT(report, 0);
        body = VoipReportBodyText(h);
      });
  EXPECT_EQ(r.state, kStateComplete) << r.log;
  EXPECT_TRUE(Has(r.log, "SIP ALG test returned 0\n")) << r.log;
  EXPECT_TRUE(Has(r.log, "VOIP download: 50 of 50 packets received\r\n")) << r.log;
  for (const char* key : {"&voip.loss=0.00", "&voip.dloss=0.00", "&voip.ddiscards=0.00",
                          "&voip.lines=1&voip.bandwidth=80000", "&voip.register=",
                          "&voip.sipalgfw=N", "&voip.rttmin=", "&detail.jtr=", "&detail.dloss=n,",
                          "\nUpload Voip packet detail\n[Id, tSent, tRecd]\n0 "}) {
    EXPECT_TRUE(Has(body, key)) << key << "\n" << body.substr(0, 2000);
  }
  // A STUN failure field would appear only when STUN ran.
  EXPECT_FALSE(Has(body, "&voip.stfail")) << "STUN did not run";
}

// A stream runner that never sends; its default result means the stream did not start.
voip::StreamResult Silent(const voip::StreamPlan&, const std::atomic<int>&, std::atomic<int>*) {
  return {};  // kNotStarted
}

// Both streams are replaced by Silent: the test must end failed, keep the results that did run,
// and report the error to the server.
TEST(VoipEngine, StreamsThatNeverStartFailTheTestAndStayFailed) {
  voip::testutil::VoipTestServer server;
  // Server option that turns off SIP authentication for this run.
  ASSERT_TRUE(server.Start([](testserver::Options& o) { o.voip.sip_auth = false; }));
  int states_seen = 0;
  const RunOutcome r = RunVoip(
      server.Text(),
      [](VoipTestHandle* h) {
        h->upstream_runner = Silent;
        h->downstream_runner = Silent;
        // Round trips are off, so the RTT getter below must answer no data.
        SetVoipRttTests(h, 0);
      },
      [&](VoipTestHandle* h) {
        int jitter = 0;
        EXPECT_EQ(GetVoipUpJitter(h, &jitter, nullptr), kErrNoData);
        EXPECT_EQ(GetVoipDownJitter(h, &jitter, nullptr), kErrNoData);
        // What did run is still there to read.
        int reg = -2;
        EXPECT_EQ(GetVoipSipResults(h, &reg, nullptr, nullptr), 0);
        EXPECT_GE(reg, 0);
        EXPECT_EQ(GetVoipRtt(h, nullptr, nullptr, nullptr, nullptr, nullptr), kErrNoData);
        int percent = 0;
        // Once failed, progress returns the stored error instead of a percentage.
        EXPECT_EQ(GetVoipTestProgress(h, &percent), kErrServerUnreachable);
        states_seen = LoadState(h->State);
      });
  EXPECT_EQ(r.state, kStateFailed) << r.log;
  EXPECT_EQ(states_seen, kStateFailed);
  EXPECT_EQ(r.error, kErrServerUnreachable);
  // The log names the stream failure.
  EXPECT_TRUE(Has(r.log, "failed to start data session\n")) << r.log;
  // The report server heard why, before the test ended.
  const std::string stored = server.Get("/api/reports/1");
  for (const char* field :
       {"\"plugin\":\"error\"", "\"error.id\":\"voip\"", "\"error.code\":\"65537\"",
        "\"error.desc\":\"VoIP: Could not connect to VoIP port\""}) {
    EXPECT_TRUE(Has(stored, field)) << field << "\n" << stored.substr(0, 1000);
  }
}

// A server already running as many tests as it takes refuses the ticket: the
// test fails as busy, and no stream starts.
TEST(VoipEngine, ABusyServerRefusesTheTicketBeforeAnyStream) {
  voip::testutil::VoipTestServer server;
  // The server takes one test at a time, and that one slot is already held by the ticket taken
  // here.
  ASSERT_TRUE(server.Start([](testserver::Options& o) { o.max_tests = 1; }));
  ASSERT_TRUE(server.TakeTicket());
  std::atomic<int> streams{0};
  const auto counted = [&](const voip::StreamPlan&, const std::atomic<int>&, std::atomic<int>*) {
    ++streams;
    return voip::StreamResult{};
  };
  const RunOutcome r = RunVoip(
      server.Text(),
      [&](VoipTestHandle* h) {
        h->upstream_runner = counted;
        h->downstream_runner = counted;
      },
      [](VoipTestHandle*) {}, /*tickets=*/true);
  EXPECT_EQ(r.state, kStateFailed) << r.log;
  EXPECT_EQ(r.error, kErrServerBusy);
  EXPECT_TRUE(Has(r.log, "busy\n")) << r.log;
  // Neither runner was called, so the refusal came before any stream.
  EXPECT_EQ(streams.load(), 0);
}

TEST(VoipEngine, OneDirectionIsEnoughToComplete) {
  voip::testutil::VoipTestServer server;
  ASSERT_TRUE(server.Start());
  const RunOutcome r = RunVoip(
      server.Text(),
      [](VoipTestHandle* h) {
        // Only the upstream runs: SIP flags are cleared and round trips are off, leaving one
        // working direction.
        h->downstream_runner = Silent;
        h->sip_flags = 0;
        SetVoipRttTests(h, 0);
      },
      [](VoipTestHandle* h) {
        int mos = -1;
        EXPECT_EQ(GetVoipUpMos(h, &mos), 0);
        EXPECT_EQ(GetVoipDownMos(h, &mos), kErrNoData);
        EXPECT_FALSE(Has(VoipReportBodyText(h), "&voip.djitter=")) << VoipReportBodyText(h);
      });
  EXPECT_EQ(r.state, kStateComplete) << r.log;
  // The silent downstream's error stays in LastError even though the state is complete.
  EXPECT_EQ(r.error, kErrServerUnreachable);
}

// A 100-second test is stopped partway through; the state must reach terminated and destroy must
// still succeed.
TEST(VoipEngine, DestroyStopsARunningTest) {
  voip::testutil::VoipTestServer server;
  ASSERT_TRUE(server.Start());
  ClearServerConfigCache();
  ScopedLogCapture log;
  CurrentRunPointer()->tickets_off.store(true);
  VoipTestHandle* h = nullptr;
  // 100 seconds, so the run is still streaming when the test terminates it.
  ASSERT_EQ(CreateVoipTest(&h, "s", server.Text().c_str(), "", 160, 100, 50, 50, 1, 0, 0, 0, 0, 0),
            0);
  SetVoipRttTests(h, 0);
  ASSERT_EQ(StartVoipTest(h, 0), 0);
  // A handle starts only once.
  EXPECT_EQ(StartVoipTest(h, 0), kErrTestBusy);
  // Waits until the upstream reports progress, so termination lands mid-stream.
  ASSERT_TRUE(WaitUntil([&] { return h->up_percent.load() != 0; }, 10000));
  TerminateVoipTest(h);
  ASSERT_TRUE(WaitUntil([&] { return LoadState(h->State) >= kStateComplete; }, 10000));
  // A stop request ends as terminated, not complete or failed.
  EXPECT_EQ(LoadState(h->State), kStateTerminated);
  EXPECT_EQ(DestroyVoipTest(h), 0);
}

// The STUN server is the page's choice: a web page's run refuses one it may
// not reach before it sends anything, to the test server either.
TEST(VoipEngine, APageRunRefusesAStunServerItMayNotReach) {
  testutil::LoopbackHttpServer server(
      [](const testutil::RecordedRequest&, testutil::LoopbackHttpServer::Connection& c) {
        c.Send(testutil::LoopbackHttpServer::Response("200 OK", "", ""));
      });
  platform::Socket stun =
      platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
  ASSERT_EQ(stun.Bind(*platform::SockAddr::Parse("127.0.0.2", 0)), 0);
  ScopedPublicForTest stand_in({*platform::SockAddr::Parse("127.0.0.1", 0)});
  testutil::ScopedPolicyRun page(true, false);
  ClearServerConfigCache();
  VoipTestHandle* h = nullptr;
  const std::string text = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(CreateVoipTest(&h, "s", text.c_str(), "", 160, 100, 50, 50, 1, 0, 0, 0, 0, 0), 0);
  // The STUN port is the one the socket was actually given.
  ASSERT_EQ(SetVoipStun(h, 1, "127.0.0.2", stun.LocalAddress()->port()), 0);
  ASSERT_EQ(StartVoipTest(h, 1), 0);
  EXPECT_EQ(LoadState(h->State), kStateFailed);
  EXPECT_EQ(h->LastError.load(), kErrForbidden);
  // The test server received no request, so the refusal came before any traffic.
  EXPECT_EQ(server.request_count(), 0u);
  // Nothing arrived at the STUN socket within 50 ms.
  EXPECT_NE(platform::WaitReadable(stun, 50), 1) << "a binding request reached the STUN server";
  EXPECT_TRUE(Has(page.Log(), testutil::ScopedPolicyRun::RefusalLine("127.0.0.2", "loopback")))
      << page.Log();
  EXPECT_EQ(DestroyVoipTest(h), 0);
}

// Builds the report from hand-set results: a downstream with every packet lost, an ALG verdict of
// -1 and a STUN test that ran without success.
TEST(VoipEngine, ReportWritesSignedTenthsAndTheVerdictWords) {
  VoipTestHandle* h = nullptr;
  // 2 pps for 1 s: two packets; REGISTER is on but never runs.
  ASSERT_EQ(CreateVoipTest(&h, "s", "127.0.0.1:1", "", 160, 1, 2, 50, 1, 0, 1, 0, 0, 0), 0);
  SetVoipSipOptions(h, 1, 1);
  h->down.done = true;
  h->down.sent_ms = {0, 500};
  h->down.received_ms = {voip::kLost, voip::kLost};
  // Figures come from the same code the worker uses, with default settings.
  h->down.figures =
      voip::ComputeFigures(h->down.sent_ms, h->down.received_ms, voip::StreamSettings{});
  // -1 is shown as "Err" in the report's ALG field.
  h->sip.alg = -1;
  h->stun.tested = true;
  const std::string body = VoipReportBodyText(h);
  // Nothing arrived: jitter -1 tenths reads as -0.1, not 0.1.
  EXPECT_TRUE(Has(body, "&voip.djitter=-0.1&voip.dmaxjitter=-0.1&voip.dloss=100.00")) << body;
  // A REGISTER that never ran reports -1.
  EXPECT_TRUE(Has(body, "&voip.register=-1&voip.sipalgfw=Err&voip.stfail=1")) << body;
  EXPECT_TRUE(Has(body, "&detail.dloss=y,y,")) << body;
  // The upstream never ran, so none of its fields are written.
  EXPECT_FALSE(Has(body, "&voip.jitter=")) << body;
  DestroyVoipTest(h);
}

// The largest test (300,000 packets each way) with delays swinging by up to
// the discard limit: its report still fits what the test server stores.
TEST(VoipEngine, TheLargestReportFitsTheServersReportLimit) {
  VoipTestHandle* h = nullptr;
  // 1000 pps for 600 s is shortened to 300000 packets each way, the largest allowed.
  ASSERT_EQ(CreateVoipTest(&h, "s", "127.0.0.1:1", "", 160, 600, 1000, 50, 1, 0, 0, 0, 0, 0), 0);
  for (VoipDirection* d : {&h->up, &h->down}) {
    const int n = h->packets_per_test;
    d->done = true;
    d->sent_ms.resize(static_cast<size_t>(n));
    d->received_ms.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      d->sent_ms[static_cast<size_t>(i)] = i;
      // Even packets arrive 9999 ms late and odd ones at once, so the mean transit is 4999.5 ms
      // and each deviation is ±4999.5, the widest swing within the discard limit.
      d->received_ms[static_cast<size_t>(i)] = i + (i % 2 == 0 ? kVoipMaxDiscardMs - 1 : 0);
    }
    d->figures = voip::ComputeFigures(d->sent_ms, d->received_ms, voip::StreamSettings{});
  }
  const std::string body = VoipReportBodyText(h);
  EXPECT_TRUE(Has(body, "&detail.djtr=4999.5,-4999.5,")) << body.substr(0, 2000);
  // The report body must not exceed the server's size limit.
  EXPECT_LE(body.size(), protocol::server::kMaxReportBody);
  DestroyVoipTest(h);
}

}  // namespace
}  // namespace ombrel::engine
