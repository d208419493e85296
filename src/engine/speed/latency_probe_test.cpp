// The latency prober against stand-in echoes on loopback that answer right,
// wrong or not at all: only a matching answer is a round trip, and nothing a
// server does makes the prober wait past its bounds.

#include "engine/speed/latency_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/loopback_http_server_test_util.h"
#include "engine/speed/log_capture_test_util.h"
#include "platform/clock.h"
#include "platform/loopback_listener_test_util.h"
#include "platform/socket.h"
#include "protocol/latency_wire.h"

namespace ombrel::engine {
namespace {

namespace lw = protocol::latency;
using platform::Socket;
using Listener = platform::testing_support::LoopbackListener;
using Datagram = std::vector<uint8_t>;

// A UDP stand-in: each datagram that arrives is handed to `reply`, and what
// it returns goes back to the sender.
class UdpStandIn {
 public:
  // Binding to loopback port 0 lets the system pick a free port, which is read back so the prober
  // can be pointed at it. The thread starts only after socket_ and port_ are set, since it uses
  // both.
  explicit UdpStandIn(std::function<std::vector<Datagram>(const Datagram&)> reply)
      : reply_(std::move(reply)) {
    socket_ = Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
    socket_.Bind(platform::SockAddr::Loopback(platform::Family::kIPv4, 0));
    port_ = socket_.LocalAddress()->port();
    thread_ = std::thread([this] {
      while (!stop_) {
        // The 20 ms wait bounds how long the destructor waits for the loop to see stop_.
        if (platform::WaitReadable(socket_, 20) != 1) continue;
        // A fresh 2048-byte buffer per datagram, cut to the received size, so reply_ sees exactly
        // the bytes that arrived.
        Datagram d(2048);
        platform::SockAddr from;
        const long n = socket_.RecvFrom(d.data(), d.size(), &from);
        if (n < 0) continue;
        d.resize(static_cast<size_t>(n));
        // Every datagram reply_ returns goes to the sender's address; an empty vector sends
        // nothing, which is how a silent server is made.
        for (const Datagram& out : reply_(d)) socket_.SendTo(out.data(), out.size(), from);
      }
    });
  }
  // Joining in the body stops the thread before the socket it reads is destroyed along with the
  // members.
  ~UdpStandIn() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::function<std::vector<Datagram>(const Datagram&)> reply_;
  Socket socket_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP stand-in for the echo: reads the request head, sends `head`, then
// hands each probe line to `answer` and sends what it returns.
std::unique_ptr<Listener> TcpStandIn(std::string head,
                                     std::function<std::string(uint32_t)> answer) {
  // The head goes out only for the exact request line checked below; any other request closes the
  // connection unanswered. Answers to all lines found in one read go out in a single Send.
  return std::make_unique<Listener>([head, answer](Socket& c, std::atomic<bool>& stop) {
    testutil::RecordedRequest request;
    if (!testutil::ReadHttpRequest(c, &request, stop, true)) return;
    if (request.request_line() != "GET /spindra/latency HTTP/1.1") return;
    c.Send(head.data(), head.size());
    lw::LineReader lines;
    while (!stop) {
      if (platform::WaitReadable(c, 20) != 1) continue;
      char b[256];
      const long n = c.Recv(b, sizeof b);
      if (n <= 0) return;
      std::string out;
      lines.Feed(std::string_view(b, static_cast<size_t>(n)),
                 [&](uint32_t s) { out += answer(s); });
      c.Send(out.data(), out.size());
    }
  });
}

// The bounds the tests check are built from these numbers: rounds every 20 ms, probes lost after
// 300 ms and a drain of at most 300 ms.
LatencyProber::Timing Quick() {
  LatencyProber::Timing t;
  t.interval_ms = 20;
  t.lost_after_ms = 300;
  t.drain_ms = 300;
  return t;
}

// Answered counts any non-negative round trip, while Counted matches one exact code such as
// kLatencyLost or kLatencyRefused.
int Answered(const std::vector<LatencySample>& samples) {
  int n = 0;
  for (const LatencySample& s : samples) n += s.rtt_us >= 0 ? 1 : 0;
  return n;
}
int Counted(const std::vector<LatencySample>& samples, int32_t rtt) {
  int n = 0;
  for (const LatencySample& s : samples) n += s.rtt_us == rtt ? 1 : 0;
  return n;
}

// A second copy of an answer finds its probe no longer pending and is ignored, so the count stays
// 5. An answer naming sequence + 100 matches no pending probe. An oversized datagram or the
// request sent back is not taken as an answer, so those probes stay lost.
TEST(LatencyProberTest, OnlyAMatchingUdpAnswerIsARoundTrip) {
  const auto echo = [](const Datagram& d) { return std::vector<Datagram>{lw::AnswerTo(d)}; };
  const struct {
    const char* what;
    std::function<std::vector<Datagram>(const Datagram&)> reply;
    int answered;
    int refused;
  } cases[] = {
      {"an honest echo", echo, 5, 0},
      {"every answer twice",
       [&](const Datagram& d) {
         return std::vector<Datagram>{lw::AnswerTo(d), lw::AnswerTo(d)};
       },
       5, 0},
      {"answers larger than the probe",
       [&](const Datagram& d) {
         Datagram big = lw::AnswerTo(d);
         big.resize(1000, 0);
         return std::vector<Datagram>{big};
       },
       0, 0},
      {"answers to another probe",
       [&](const Datagram& d) {
         auto p = lw::ParseRequest(d);
         return std::vector<Datagram>{lw::AnswerTo(lw::EncodeRequest({p->sequence + 100, 0}))};
       },
       0, 0},
      {"the request sent back", [&](const Datagram& d) { return std::vector<Datagram>{d}; }, 0, 0},
      {"refusals", [&](const Datagram& d) { return std::vector<Datagram>{lw::RefusalOf(d)}; }, 0,
       5},
      {"silence", [&](const Datagram&) { return std::vector<Datagram>{}; }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UdpStandIn server(c.reply);
    ScopedLogCapture log;
    LatencyProber prober(nullptr, Quick());
    // No TCP echo on port 1: the UDP one stands alone.
    ASSERT_TRUE(prober.Open("127.0.0.1", 1, server.port()));
    EXPECT_FALSE(prober.has(LatencyMethod::kTcp));
    const int64_t start = platform::NowMs();
    prober.RunIdle(5);
    // Five rounds and the drain at most, whatever the server does.
    EXPECT_LT(platform::NowMs() - start, 5 * 20 + 300 + 500);
    const std::vector<LatencySample>& idle = prober.idle(LatencyMethod::kUdp);
    // Each probe sent records a sample at once, answered or not, so five rounds give five samples
    // whatever the server returns.
    ASSERT_EQ(idle.size(), 5u);
    EXPECT_EQ(Answered(idle), c.answered);
    EXPECT_EQ(Counted(idle, kLatencyRefused), c.refused);
    EXPECT_EQ(Counted(idle, kLatencyLost), 5 - c.answered - c.refused);
  }
}

TEST(LatencyProberTest, ATcpEchoThatAnswersWrongIsGivenUp) {
  const std::string head(lw::kEchoHead);
  const struct {
    const char* what;
    std::string head;
    std::function<std::string(uint32_t)> answer;
    bool opens;
    int answered;
  } cases[] = {
      {"an honest echo", head, [](uint32_t s) { return lw::FormatTcpProbe(s); }, true, 5},
      {"answers to another probe", head, [](uint32_t s) { return lw::FormatTcpProbe(s + 1); }, true,
       0},
      {"something else", head, [](uint32_t) { return std::string("pong\n"); }, true, 0},
      {"no answers", head, [](uint32_t) { return std::string(); }, true, 0},
      {"a server without the endpoint", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       [](uint32_t s) { return lw::FormatTcpProbe(s); }, false, 0},
      // Lines before any probe: whatever it is, it is not the echo.
      {"answers before being asked", head + "p0\n",
       [](uint32_t s) { return lw::FormatTcpProbe(s); }, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = TcpStandIn(c.head, c.answer);
    ScopedLogCapture log;
    LatencyProber prober(nullptr, Quick());
    // A udp_port of 0 skips UDP, so the result rests on the TCP echo alone.
    EXPECT_EQ(prober.Open("127.0.0.1", server->port(), 0), c.opens);
    if (!c.opens) {
      EXPECT_NE(log.Text().find("did not open its TCP echo"), std::string::npos) << log.Text();
      continue;
    }
    prober.RunIdle(5);
    const std::vector<LatencySample>& idle = prober.idle(LatencyMethod::kTcp);
    EXPECT_EQ(Answered(idle), c.answered);
    // A wrong answer ends the echo: nothing more is sent on it.
    if (c.answered == 0 && c.what != std::string("no answers")) {
      EXPECT_FALSE(prober.has(LatencyMethod::kTcp));
      EXPECT_LE(idle.size(), 2u);
    }
  }
}

// Start probes in the loaded phase from the outset, but the first 100 ms go out unrecorded and are
// kept nowhere. The 200 ms recorded at 20 ms intervals give about ten samples. Stop drains, so
// every kept probe is answered by the time it returns, and idle stays empty because RunIdle is
// never called.
TEST(LatencyProberTest, OnlyProbesSentWhileRecordingAreLoaded) {
  UdpStandIn server([](const Datagram& d) { return std::vector<Datagram>{lw::AnswerTo(d)}; });
  LatencyProber prober(nullptr, Quick());
  ASSERT_TRUE(prober.Open("127.0.0.1", 1, server.port()));
  ASSERT_TRUE(prober.Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  prober.SetRecording(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  prober.Stop();
  const std::vector<LatencySample>& loaded = prober.loaded(LatencyMethod::kUdp);
  // About ten rounds recorded of about fifteen sent; every one answered
  // before Stop returned.
  EXPECT_GE(loaded.size(), 5u);
  EXPECT_LE(loaded.size(), 12u);
  EXPECT_EQ(Answered(loaded), static_cast<int>(loaded.size()));
  EXPECT_TRUE(prober.idle(LatencyMethod::kUdp).empty());
}

// With loss and drain set to a minute, only terminate can end the waits in time. Stopping sees it
// in the send loop, the drain checks it on each pass, and each wait step lasts at most 100 ms, so
// Stop returns well within a second.
TEST(LatencyProberTest, TerminateEndsTheWaitsAtOnce) {
  UdpStandIn silent([](const Datagram&) { return std::vector<Datagram>{}; });
  std::atomic<int32_t> terminate{0};
  LatencyProber::Timing slow;
  slow.lost_after_ms = 60'000;
  slow.drain_ms = 60'000;
  LatencyProber prober(&terminate, slow);
  ASSERT_TRUE(prober.Open("127.0.0.1", 1, silent.port()));
  ASSERT_TRUE(prober.Start());
  prober.SetRecording(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const int64_t start = platform::NowMs();
  terminate.store(1);
  prober.Stop();
  EXPECT_LT(platform::NowMs() - start, 1000);
}

}  // namespace
}  // namespace ombrel::engine
