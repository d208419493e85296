// The capacity engine on loopback: against the reference test server in both
// directions, against a busy one, and against a scripted server that refuses,
// goes quiet or writes what it pleases into its packets.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/capacity/capacity_handle.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/reference_server_test_util.h"
#include "engine/core/run_context.h"
#include "engine/core/server_config.h"
#include "engine/core/target_policy_test_util.h"
#include "engine/speed/log_capture_test_util.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/loopback_listener_test_util.h"
#include "platform/socket.h"

namespace ombrel::engine {
namespace {

namespace cw = protocol::capacity;
using platform::Family;
using platform::SockAddr;
using platform::Socket;

using TestServer = testutil::ReferenceServer;

struct RunResult {
  int state = 0;
  int error = 0;
  int kbps = 0;
  int qos = 0;
  int records = 0;
  int cycles = 0;
  std::vector<int32_t> attempted;
  std::vector<int32_t> send_lags_us;
  std::string log;
};

// Without `tickets` the run asks the server for none (for this run only).
RunResult RunCapacity(const std::string& server, int direction, int packet_size, int initial_kbps,
                      int max_kbytes = 0, bool tickets = false) {
  ClearServerConfigCache();
  ScopedLogCapture log;
  CurrentRunPointer()->tickets_off.store(!tickets);
  RunResult r;
  CapacityHandle* h = nullptr;
  EXPECT_EQ(CreateCapacityTest(direction, &h, server.c_str(), packet_size, initial_kbps, 0), 0);
  SetCapacityTestOptions(h, 1, 200, 500, 10);
  SetCapacityTestMaxRate(h, max_kbytes);
  SetCapacityTestSendLagRecord(h, 1);
  EXPECT_EQ(StartCapacityTest(h, 1), 0);
  GetCapacityTestState(h, &r.state);
  if (r.state == kStateFailed) r.error = h->LastError.load();
  GetCapacityTestResults(h, &r.kbps, &r.qos);
  const PacketRecord* records = nullptr;
  GetCapacityTestPacketRecords(h, &r.records, &records);
  const int32_t *attempted = nullptr, *achieved = nullptr, *loss = nullptr;
  GetCapacityTestCycles(h, &attempted, &achieved, &loss, &r.cycles);
  if (r.cycles > 0) r.attempted.assign(attempted, attempted + r.cycles);
  int lag_count = 0;
  const int32_t* lags = nullptr;
  GetCapacityTestSendLags(h, &lag_count, &lags);
  if (lag_count > 0) r.send_lags_us.assign(lags, lags + lag_count);
  DestroyCapacityTest(h);
  r.log = log.Text();
  return r;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CapacityLoopback, BothDirectionsAgainstTheReferenceServer) {
  TestServer server;
  // 200,000 bytes/s at most: the first stream runs at that limit.
  ASSERT_TRUE(server.Start({"--capacity-maxbw", "200000"}));
  for (int direction : {kCapacityDownstream, kCapacityUpstream}) {
    SCOPED_TRACE(direction == kCapacityUpstream ? "upstream" : "downstream");
    const RunResult r = RunCapacity(server.Text(), direction, 500, 1600);
    ASSERT_EQ(r.state, kStateComplete) << r.log;
    EXPECT_NEAR(r.kbps, 1600, 80) << r.log;
    EXPECT_GE(r.qos, 0);
    EXPECT_EQ(r.records, 1600);  // 400 packets a second for 4 s
    ASSERT_GE(r.cycles, 2);
    EXPECT_EQ(r.attempted.front(), 1'600'000);
    EXPECT_TRUE(Has(r.log, "Bandwidth limit reached (1600000bps)\n")) << r.log;
    // The sender's own account of the final stream: a lag for every packet it
    // sent, and no packet before its time (a sleep on the wrong clock would
    // send early).
    if (direction == kCapacityUpstream) {
      ASSERT_EQ(r.send_lags_us.size(), 1600u);
      EXPECT_GE(*std::min_element(r.send_lags_us.begin(), r.send_lags_us.end()), 0);
    } else {
      EXPECT_TRUE(r.send_lags_us.empty());
    }
    EXPECT_TRUE(Has(r.log, std::string("UDP ") +
                               (direction == kCapacityUpstream ? "upstream" : "downstream") +
                               " capacity is around"))
        << r.log;
  }
}

// ---------------------------------------------------------------------------
// A scripted server: configuration over HTTP, datagrams from a script.

class ScriptedServer {
 public:
  using Script =
      std::function<void(Socket& udp, const std::vector<uint8_t>& datagram, const SockAddr& from)>;
  // How its capacity port meets the request for the server's limits: with
  // them (after its return cookie, as the reference server does), never
  // (not even that request), or with the refusal of an address past its share.
  enum class Info { kAnswer, kSilent, kOverShare };
  explicit ScriptedServer(Script script, Info info = Info::kAnswer)
      : udp_(Socket::Open(Family::kIPv4, platform::SocketType::kDatagram)),
        script_(std::move(script)),
        http_(
            [this](const testutil::RecordedRequest&, testutil::LoopbackHttpServer::Connection& c) {
              c.Send(testutil::LoopbackHttpServer::Response(
                  "200 OK", "Connection: close\r\n",
                  "capacity.port=" + std::to_string(udp_port_) + "\n"));
            }) {
    udp_.Bind(SockAddr::Loopback(Family::kIPv4, 0));
    udp_port_ = udp_.LocalAddress()->port();
    thread_ = std::thread([this, info] {
      std::vector<uint8_t> d(2048);
      while (!stop_) {
        if (platform::WaitReadable(udp_, 50) != 1) continue;
        SockAddr from;
        const long n = udp_.RecvFrom(d.data(), d.size(), &from);
        if (n <= 0) continue;
        ++datagrams_;
        if (info == Info::kSilent) continue;
        std::vector<uint8_t> datagram(d.begin(), d.begin() + n);
        if (auto h = cw::ParseHeader(datagram); h && h->type == cw::kServerInfoRequest) {
          const cw::Cookie cookie{7, 7, 7, 7, 7, 7, 7, 7};
          std::vector<uint8_t> a;
          if (info == Info::kOverShare) {
            const auto e = cw::EncodeServerError(h->id, cw::kErrorAddressBudget);
            a.assign(e.begin(), e.end());
          } else if (cw::ParseServerInfoRequestCookie(datagram) != cookie) {
            const auto c = cw::EncodeReturnCookie(h->id, cookie);
            a.assign(c.begin(), c.end());
          } else {
            const auto i = cw::Encode(cw::ServerInfo{h->id, {}, 100'000'000, 100'000, 10'000});
            a.assign(i.begin(), i.end());
          }
          udp_.SendTo(a.data(), a.size(), from);
          continue;
        }
        script_(udp_, datagram, from);
      }
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  std::string Text() const { return "127.0.0.1:" + std::to_string(http_.port()); }
  // Everything that reached the server.
  size_t Received() { return http_.request_count() + static_cast<size_t>(datagrams_.load()); }

 private:
  std::atomic<int> datagrams_{0};
  Socket udp_;
  int udp_port_ = 0;
  Script script_;
  testutil::LoopbackHttpServer http_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void SendData(Socket& udp, const SockAddr& to, cw::StreamId id, uint32_t seq, size_t size) {
  std::vector<uint8_t> d(size);
  cw::EncodeDownstreamData(id, seq, d);
  udp.SendTo(d.data(), d.size(), to);
}

TEST(CapacityLoopback, ARefusedStreamSaysTheServerCannotTestThisFast) {
  ScriptedServer server([](Socket& udp, const std::vector<uint8_t>& d, const SockAddr& from) {
    const auto h = cw::ParseHeader(d);
    const auto e = cw::EncodeServerError(h->id, cw::kErrorRateLimit);
    udp.SendTo(e.data(), e.size(), from);
  });
  const int64_t start = platform::NowMs();
  const RunResult r = RunCapacity(server.Text(), kCapacityUpstream, 100, 400);
  EXPECT_EQ(r.state, kStateFailed) << r.log;
  EXPECT_NE(r.error, 0);
  EXPECT_TRUE(Has(r.log, "server error: 0203, 2\n")) << r.log;
  EXPECT_TRUE(Has(r.log,
                  "Cannot measure bandwidth - the server does not support testing this "
                  "fast\n"))
      << r.log;
  EXPECT_LT(platform::NowMs() - start, 60000);
}

// Before any stream the engine needs a ticket and the answer of the server's
// capacity port: a busy server and a port that never answers each fail the
// test with their own error, without a stream and in bounded time.
TEST(CapacityLoopback, NoStreamWithoutATicketAndTheServersAnswer) {
  TestServer busy;
  ASSERT_TRUE(busy.Start({"--max-tests", "1"}));
  ASSERT_TRUE(busy.TakeTicket());
  ScriptedServer silent([](Socket&, const std::vector<uint8_t>&, const SockAddr&) {},
                        ScriptedServer::Info::kSilent);
  ScriptedServer over([](Socket&, const std::vector<uint8_t>&, const SockAddr&) {},
                      ScriptedServer::Info::kOverShare);
  struct Case {
    const char* name;
    std::string server;
    bool tickets;
    int error;
    const char* says;
  } cases[] = {
      {"a busy server refuses the ticket", busy.Text(), true, kErrServerBusy, "busy\n"},
      {"a capacity port that never answers", silent.Text(), false, kErrServerUnreachable,
       "Failed to obtain capacity test server info\n"},
      {"an address past its share of the server", over.Text(), false, kErrServerBusy,
       "Server refused: this address has used its share of the server for now\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t start = platform::NowMs();
    const RunResult r = RunCapacity(c.server, kCapacityDownstream, 100, 80, 0, c.tickets);
    EXPECT_EQ(r.state, kStateFailed) << r.log;
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(Has(r.log, c.says)) << r.log;
    EXPECT_EQ(r.cycles, 0);
    EXPECT_LT(platform::NowMs() - start, 3 * kServerInfoWaitMs + 5000);
  }
}

// A web page's run reaches public addresses only: a test server on this
// machine gets neither a request nor a datagram, and the test fails as
// forbidden.
TEST(CapacityLoopback, APageRunSendsNothingToATestServerItMayNotReach) {
  ScriptedServer server([](Socket&, const std::vector<uint8_t>&, const SockAddr&) {});
  testutil::ScopedPolicyRun page(true, false);
  ClearServerConfigCache();
  CapacityHandle* h = nullptr;
  ASSERT_EQ(CreateCapacityTest(kCapacityDownstream, &h, server.Text().c_str(), 100, 80, 0), 0);
  ASSERT_EQ(StartCapacityTest(h, 1), 0);
  int state = 0;
  GetCapacityTestState(h, &state);
  EXPECT_EQ(state, kStateFailed);
  EXPECT_EQ(h->LastError.load(), kErrForbidden);
  EXPECT_EQ(server.Received(), 0u);
  EXPECT_TRUE(Has(page.Log(), testutil::ScopedPolicyRun::RefusalLine("127.0.0.1", "loopback")))
      << page.Log();
  DestroyCapacityTest(h);
}

// One stream of 100 packets a second for the pretest's length against a
// scripted server, with what it must come to: a server that sends a quarter
// of the packets and then nothing ends the stream one second after the last
// packet, its loss what did not come; data counts whatever its identity
// bytes hold; result pages are untrusted, and entries beyond the stream's
// packets or a first index near the top of 32 bits write nothing outside the
// records.
TEST(CapacityLoopback, AStreamAgainstAServerThatMisbehaves) {
  using Script = ScriptedServer::Script;
  struct Case {
    const char* name;
    int direction;
    bool final_stream;  // keeps the per-packet records
    Script script;
    int loss;                       // per 10,000
    uint64_t bytes;                 // 0: not checked
    std::vector<uint32_t> records;  // bytes each packet counted; empty: none kept
  };
  auto records = [](size_t n, auto bytes_of) {
    std::vector<uint32_t> r(n);
    for (size_t i = 0; i < n; ++i) r[i] = bytes_of(i);
    return r;
  };
  const Case cases[] = {
      {"a server that stops mid-stream",
       kCapacityDownstream,
       false,
       [](Socket& udp, const std::vector<uint8_t>& d, const SockAddr& from) {
         const auto begin = cw::ParseBeginDownstream(d);
         if (!begin) return;
         for (uint32_t seq = 0; seq < begin->total_packets / 4; ++seq) {
           SendData(udp, from, begin->id, seq, begin->packet_size);
         }
       },
       7500,
       50u * 100,
       {}},
      // Bytes 2-9 of downstream data are no part of what the agent relies on:
      // a server that does not echo the stream's identity there is measured
      // all the same. (A late packet of an earlier stream cannot arrive:
      // every stream has a socket of its own.)
      {"data whatever its identity bytes hold", kCapacityDownstream, true,
       [](Socket& udp, const std::vector<uint8_t>& d, const SockAddr& from) {
         const auto begin = cw::ParseBeginDownstream(d);
         if (!begin) return;
         for (uint32_t seq = 0; seq < begin->total_packets; ++seq) {
           const cw::StreamId other = seq % 2 == 0 ? cw::StreamId{0, 0} : cw::StreamId{seq, ~seq};
           SendData(udp, from, other, seq, begin->packet_size);
           if (seq % 20 == 0) platform::SleepMs(1);
         }
       },
       0, 0, std::vector<uint32_t>(200, 100u)},
      {"hostile result pages", kCapacityUpstream, true,
       [](Socket& udp, const std::vector<uint8_t>& d, const SockAddr& from) {
         if (auto begin = cw::ParseBeginUpstream(d)) {
           const auto ack = cw::EncodeBeginUpstreamAck(begin->id, {1, 2, 3, 4, 5, 6, 7, 8});
           udp.SendTo(ack.data(), ack.size(), from);
         } else if (auto request = cw::ParseRequestUpstreamResult(d)) {
           cw::UpstreamResultPage page{
               request->id, 1000, 5000, -300, 2, 0, request->page == 0 ? 195u : 0xFFFFFFFFu};
           std::vector<cw::ResultEntry> entries(10, cw::ResultEntry{7, 100});
           std::vector<uint8_t> out = cw::Encode(page, entries);
           out[30] = 0x7F;  // announce far more entries than sent
           udp.SendTo(out.data(), out.size(), from);
         }
       },
       // A negative loss is no loss figure.
       0, 0, records(200, [](size_t i) { return i < 195 ? 0u : 100u; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    const int64_t start = platform::NowMs();
    CapacityHandle* h = nullptr;
    ClearServerConfigCache();
    ScopedLogCapture log;
    CurrentRunPointer()->tickets_off.store(true);
    ASSERT_EQ(CreateCapacityTest(c.direction, &h, server.Text().c_str(), 100, 80, 0), 0);
    h->Busy.store(1);
    ASSERT_EQ(RequestServerInfo(h), 0) << log.Text();
    PublishState(h, kStateTesting);
    h->pkts_per_sec = 100;
    h->stream_length = kPretestStreamMs;
    h->final_stream = c.final_stream;
    ASSERT_TRUE(RunStream(h));
    EXPECT_TRUE(h->stream.valid) << log.Text();
    EXPECT_EQ(h->stream.loss, c.loss);
    if (c.bytes != 0) {
      EXPECT_EQ(h->stream.bytes, c.bytes);
    }
    std::vector<uint32_t> counted;
    for (const auto& record : h->packet_records) counted.push_back(record.bytes);
    EXPECT_EQ(counted, c.records);
    EXPECT_LT(platform::NowMs() - start, 5000);
    h->Busy.store(0);
    DestroyCapacityTest(h);
  }
}

}  // namespace
}  // namespace ombrel::engine
