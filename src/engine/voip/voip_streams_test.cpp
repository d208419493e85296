#include "engine/voip/voip_streams.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "engine/voip/voip_stats.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace ombrel::engine::voip {
namespace {

namespace vw = protocol::voip;
using platform::Family;
using platform::SockAddr;
using platform::Socket;
using platform::SocketType;

// How the fake server treats the return cookie: not at all (as a server
// that predates it), asking for it before pages and streams (and for a new
// one from page 3 on, as when the first has aged), or refusing streams as
// over the address's share.
enum class Cookies { kNone, kRequire, kRefuseStreams };

// A loopback peer that speaks the server's side of both sessions; `drop`
// names upstream packet numbers it pretends never arrived, and downstream
// packets it never sends; result pages from `pages` on go unanswered.
class FakeServer {
 public:
  explicit FakeServer(std::set<uint32_t> drop, uint32_t pages = UINT32_MAX,
                      Cookies cookies = Cookies::kNone)
      : drop_(std::move(drop)), pages_(pages), cookies_(cookies) {
    socket_ = Socket::Open(Family::kIPv4, SocketType::kDatagram);
    socket_.Bind(SockAddr::Loopback(Family::kIPv4, 0));
    port_ = socket_.LocalAddress()->port();
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    done_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Run() {
    std::array<uint8_t, 2048> buffer{};
    std::vector<int32_t> arrivals;
    int64_t start = 0;
    while (!done_) {
      if (platform::WaitReadable(socket_, 50) <= 0) continue;
      SockAddr from;
      const long n = socket_.RecvFrom(buffer.data(), buffer.size(), &from);
      if (n <= 0) continue;
      const std::span<const uint8_t> d(buffer.data(), static_cast<size_t>(n));
      if (auto m = vw::ParseStartSend(d)) {
        arrivals.assign(m->packets, vw::kPageNotReceived);
        start = platform::NowMs();
        Reply(vw::EncodeConfirm(vw::kSendConfirm, m->id), from);
      } else if (auto u = vw::ParseUpData(d)) {
        if (u->number < arrivals.size() && drop_.count(u->number) == 0) {
          arrivals[u->number] = static_cast<int32_t>(platform::NowMs() - start);
        }
      } else if (auto p = vw::ParsePageRequest(d)) {
        if (p->page >= pages_) continue;
        if (!Proven(d, vw::kPageRequestSize, p->id, p->page >= 3 ? 2 : 1, from)) continue;
        std::vector<int32_t> values;
        const size_t first = size_t{p->page} * 7;  // small pages: several are needed
        for (size_t i = first; i < arrivals.size() && i < first + 7; ++i) {
          values.push_back(arrivals[i]);
        }
        Reply(vw::EncodePage(p->id, p->page, values), from);
      } else if (auto r = vw::ParseStartReceive(d)) {
        if (cookies_ == Cookies::kRefuseStreams) {
          Reply(vw::EncodeRefused(r->id, vw::kRefusedAddressBudget), from);
          continue;
        }
        if (!Proven(d, vw::kStartReceiveSize, r->id, 1, from)) continue;
        Reply(vw::EncodeConfirm(vw::kReceiveConfirm, r->id), from);
        std::vector<uint8_t> packet(vw::kDownDataHeader);
        const uint32_t total = r->packets_per_second * r->seconds;
        for (uint32_t i = 0; i < total; ++i) {
          if (drop_.count(i) != 0) continue;
          vw::WriteDownData(packet, r->id, i * 1000 / r->packets_per_second, i);
          Reply(packet, from);
          if (i == 3) Reply(packet, from);  // a duplicate counts once
        }
      }
    }
  }
  template <typename Bytes>
  void Reply(const Bytes& b, const SockAddr& to) {
    socket_.SendTo(b.data(), b.size(), to);
  }
  // True when the request carries cookie number `which`; else sends it.
  bool Proven(std::span<const uint8_t> d, size_t fixed, vw::SessionId id, uint8_t which,
              const SockAddr& from) {
    if (cookies_ != Cookies::kRequire) return true;
    vw::Cookie want{};
    want.fill(which);
    if (vw::CookieOf(d, fixed) == want) return true;
    ++cookies_sent_;
    Reply(vw::EncodeCookie(id, want), from);
    return false;
  }

 public:
  std::atomic<int> cookies_sent_{0};

 private:
  std::set<uint32_t> drop_;
  uint32_t pages_;
  Cookies cookies_;
  Socket socket_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

StreamPlan Plan(int port) {
  StreamPlan p;
  p.host = "127.0.0.1";
  p.port = port;
  p.id = {11, 22};
  p.packets_per_second = 50;
  p.seconds = 1;
  p.answer_timeout_ms = 300;
  p.settle_ms = 50;
  return p;
}

TEST(VoipStreams, UpstreamIsPacedAndReadBackFromPages) {
  FakeServer server({4, 30});
  std::atomic<int> stop{0};
  std::atomic<int> percent{0};
  const StreamResult r = RunUpstream(Plan(server.port()), stop, &percent);
  ASSERT_EQ(r.outcome, StreamOutcome::kCompleted);
  ASSERT_EQ(r.received_ms.size(), 50u);
  EXPECT_EQ(r.received, 48);
  EXPECT_EQ(r.received_ms[4], kLost);
  EXPECT_EQ(r.received_ms[30], kLost);
  EXPECT_EQ(percent.load(), 100);
  // Packet i leaves no earlier than i * 20 ms after the start.
  for (size_t i = 0; i < r.sent_ms.size(); ++i) EXPECT_GE(r.sent_ms[i], int32_t(i * 20)) << i;
  const StreamFigures f = ComputeFigures(r.sent_ms, r.received_ms, {});
  EXPECT_EQ(f.loss_pct100, 400);
}

TEST(VoipStreams, PagesAndTheDownstreamComeThroughTheServersCookie) {
  FakeServer server({}, UINT32_MAX, Cookies::kRequire);
  std::atomic<int> stop{0};
  const StreamResult up = RunUpstream(Plan(server.port()), stop, nullptr);
  ASSERT_EQ(up.outcome, StreamOutcome::kCompleted);
  EXPECT_EQ(up.received, 50);
  const StreamResult down = RunDownstream(Plan(server.port()), stop, nullptr);
  ASSERT_EQ(down.outcome, StreamOutcome::kCompleted);
  EXPECT_EQ(down.received, 50);
  // One cookie for the first page, one when it changed at page 3, one for
  // the downstream: never one per page.
  EXPECT_EQ(server.cookies_sent_.load(), 3);
}

TEST(VoipStreams, ARefusalIsToldApartFromALoss) {
  FakeServer server({}, UINT32_MAX, Cookies::kRefuseStreams);
  std::atomic<int> stop{0};
  const int64_t start = platform::NowMs();
  const StreamResult r = RunDownstream(Plan(server.port()), stop, nullptr);
  EXPECT_EQ(r.outcome, StreamOutcome::kRefused);
  // Told at the first answer, not after every attempt has timed out.
  EXPECT_LT(platform::NowMs() - start, 300);
}

TEST(VoipStreams, UpstreamNamesThePageThatNeverCame) {
  FakeServer server({}, 3);
  std::atomic<int> stop{0};
  StreamPlan p = Plan(server.port());
  p.answer_timeout_ms = 100;
  const StreamResult r = RunUpstream(p, stop, nullptr);
  EXPECT_EQ(r.outcome, StreamOutcome::kNoPages);
  EXPECT_EQ(r.missing_page, 3u);
}

TEST(VoipStreams, AStopEndsALongGapBetweenPackets) {
  FakeServer server({});
  StreamPlan p = Plan(server.port());
  p.packets_per_second = 1;
  p.seconds = 60;
  std::atomic<int> stop{0};
  std::thread stopper([&] {
    platform::SleepMs(200);
    stop.store(1);
  });
  const int64_t start = platform::NowMs();
  EXPECT_EQ(RunUpstream(p, stop, nullptr).outcome, StreamOutcome::kStopped);
  stopper.join();
  // The next packet was due a second after the first.
  EXPECT_LT(platform::NowMs() - start, 900);
}

TEST(VoipStreams, DownstreamRecordsEachPacketOnce) {
  FakeServer server({0, 9});
  std::atomic<int> stop{0};
  const StreamResult r = RunDownstream(Plan(server.port()), stop, nullptr);
  ASSERT_EQ(r.outcome, StreamOutcome::kCompleted);
  EXPECT_EQ(r.received, 48);
  EXPECT_EQ(r.received_ms[0], kLost);
  EXPECT_EQ(r.sent_ms[10], 200);
}

TEST(VoipStreams, SilentServerMeansNotStarted) {
  Socket silent = Socket::Open(Family::kIPv4, SocketType::kDatagram);
  silent.Bind(SockAddr::Loopback(Family::kIPv4, 0));
  StreamPlan p = Plan(silent.LocalAddress()->port());
  p.answer_timeout_ms = 100;
  p.attempts = 2;
  std::atomic<int> stop{0};
  EXPECT_EQ(RunUpstream(p, stop, nullptr).outcome, StreamOutcome::kNotStarted);
  EXPECT_EQ(RunDownstream(p, stop, nullptr).outcome, StreamOutcome::kNotStarted);
}

}  // namespace
}  // namespace ombrel::engine::voip
