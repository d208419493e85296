// The capacity service: its bookkeeping without sockets, then the service on
// loopback as an agent meets it.

#include "testserver/capacity_service.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/socket_io.h"
#include "testserver/in_process_server_test_util.h"
#include "testserver/random_source_test_util.h"

namespace ombrel::testserver {
namespace {

namespace cw = protocol::capacity;

TEST(CapacityTokenBook, TokensAreBoundToTheirAddressAndExpireUnlessUsed) {
  platform::FakeClock clock;
  testing_support::CountingRandom rng(1);
  CapacityTokenBook book(100, 4, 1000);
  const cw::Token a = book.Grant("10.0.0.1", clock.NowMs(), rng);
  EXPECT_TRUE(book.Use(a, "10.0.0.1", clock.NowMs()));
  EXPECT_FALSE(book.Use(a, "10.0.0.2", clock.NowMs())) << "another address";
  cw::Token forged = a;
  forged[0] ^= 1;
  EXPECT_FALSE(book.Use(forged, "10.0.0.1", clock.NowMs()));
  clock.Advance(900);
  EXPECT_TRUE(book.Use(a, "10.0.0.1", clock.NowMs())) << "use renews it";
  clock.Advance(1000);
  EXPECT_TRUE(book.Use(a, "10.0.0.1", clock.NowMs()));
  clock.Advance(1001);
  EXPECT_FALSE(book.Use(a, "10.0.0.1", clock.NowMs()));
}

TEST(CapacityTokenBook, OneAddressCannotFillTheBook) {
  platform::FakeClock clock;
  testing_support::CountingRandom rng(2);
  CapacityTokenBook book(6, 2, 100000);
  const cw::Token other = book.Grant("10.0.0.9", clock.NowMs(), rng);
  std::vector<cw::Token> mine;
  for (int i = 0; i < 10; ++i) mine.push_back(book.Grant("10.0.0.1", clock.NowMs(), rng));
  EXPECT_LE(book.size(), 3u);
  EXPECT_TRUE(book.Use(other, "10.0.0.9", clock.NowMs()));
  EXPECT_TRUE(book.Use(mine.back(), "10.0.0.1", clock.NowMs()));
  EXPECT_FALSE(book.Use(mine.front(), "10.0.0.1", clock.NowMs()));
  // Many addresses: the book stays within its size.
  for (int i = 0; i < 50; ++i) book.Grant("10.1.0." + std::to_string(i), clock.NowMs(), rng);
  EXPECT_LE(book.size(), 6u);
}

TEST(CapacityService, StreamRequestsBeyondTheLimitsAreRefused) {
  CapacityOptions o;
  o.max_bandwidth = 1'000'000;
  o.max_packet_rate = 2000;
  o.max_transfer = 5'000'000;
  o.max_stream_ms = 10000;
  const struct {
    uint32_t size, pps, total, code;
  } cases[] = {
      {1000, 1000, 4000, 0},
      {1000, 1000, 5000, 0},  // exactly the transfer limit
      {45, 100, 100, cw::kErrorPacketSize},
      {1473, 100, 100, cw::kErrorPacketSize},
      {46, 2000, 100, 0},
      {46, 2001, 100, cw::kErrorRateLimit},
      {1000, 1001, 100, cw::kErrorRateLimit},  // bytes per second
      {1000, 1000, 5001, cw::kErrorTransferLimit},
      {100, 100, 1001, cw::kErrorTransferLimit},  // longer than the longest stream
      {100, 0, 100, cw::kErrorBadRequest},
      {100, 100, 0, cw::kErrorBadRequest},
      {1472, 0xFFFFFFFF, 0xFFFFFFFF, cw::kErrorRateLimit},  // no overflow lets it through
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckStreamRequest(c.size, c.pps, c.total, o), c.code)
        << c.size << " " << c.pps << " " << c.total;
  }
}

TEST(UpstreamRecord, CountsEachSequenceOnceAndPagesTheArrivals) {
  const uint32_t total = static_cast<uint32_t>(cw::kEntriesPerPage) + 10;
  UpstreamRecord r(total, 100);
  r.Arrived(5, 100, 1000);
  r.Arrived(5, 100, 1001);      // repeated
  r.Arrived(total, 100, 1002);  // beyond the stream
  r.Arrived(0, 100, 1010);
  r.Arrived(total - 1, 90, 1030);
  EXPECT_EQ(r.distinct(), 3u);
  EXPECT_EQ(r.bytes(), 290u);
  EXPECT_EQ(r.elapsed_ms(), 30);
  EXPECT_EQ(r.loss(), static_cast<int16_t>(((total - 3) * 10000 + total / 2) / total));
  EXPECT_EQ(r.page_count(), 2);
  const cw::StreamId id{7, 8};
  const std::vector<uint8_t> p0 = r.Page(id, 0);
  const auto h0 = cw::ParseUpstreamResultPage(p0);
  ASSERT_TRUE(h0);
  EXPECT_EQ(h0->entry_count, cw::kEntriesPerPage);
  EXPECT_EQ(h0->page_count, 2);
  EXPECT_EQ(h0->id, id);
  EXPECT_LE(p0.size(), cw::kMaxPacketSize);
  std::map<uint64_t, cw::ResultEntry> got;
  cw::ForEachResultEntry(p0, *h0, [&](uint64_t i, cw::ResultEntry e) { got[i] = e; });
  EXPECT_EQ(got[5], (cw::ResultEntry{0, 100}));
  EXPECT_EQ(got[0], (cw::ResultEntry{10, 100}));
  const std::vector<uint8_t> p1 = r.Page(id, 1);
  const auto h1 = cw::ParseUpstreamResultPage(p1);
  ASSERT_TRUE(h1);
  EXPECT_EQ(h1->first_index, cw::kEntriesPerPage);
  EXPECT_EQ(h1->entry_count, 10u);
  // A page beyond the last is empty, not a read past the records.
  const auto h9 = cw::ParseUpstreamResultPage(r.Page(id, 9));
  ASSERT_TRUE(h9);
  EXPECT_EQ(h9->entry_count, 0u);
}

TEST(UpstreamRecord, AStreamLongerThanThePagesStillCountsEveryPacket) {
  const uint32_t total = static_cast<uint32_t>(cw::kMaxResultPages * cw::kEntriesPerPage) + 500;
  UpstreamRecord r(total, 46);
  for (uint32_t i = 0; i < total; ++i) r.Arrived(i, 46, i / 10);
  EXPECT_EQ(r.loss(), 0);
  EXPECT_EQ(r.page_count(), 255);
  EXPECT_EQ(r.bytes(), uint64_t{total} * 46);
}

// ---------------------------------------------------------------------------
// On loopback.

class CapacityServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(Options{}); }
  void Start(Options o, platform::Clock& clock = platform::SystemClock()) {
    port_ = testutil::FreePort(platform::SocketType::kDatagram);
    o.capacity.port = port_;
    o.capacity.max_bandwidth = 2'000'000;
    o.capacity.max_packet_rate = 5000;
    o.capacity.max_streams_per_address = 2;
    ASSERT_TRUE(server_.Start(std::move(o), clock));
    client_ = platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
    ASSERT_EQ(client_.Bind(platform::SockAddr::Loopback(platform::Family::kIPv4, 0)), 0);
  }

  void Send(std::span<const uint8_t> d) {
    client_.SendTo(d.data(), d.size(),
                   platform::SockAddr::Loopback(platform::Family::kIPv4, port_));
  }
  // The next datagram within timeout_ms; empty when none.
  std::vector<uint8_t> Next(int timeout_ms = 2000) {
    if (platform::WaitReadable(client_.fd(), timeout_ms) <= 0) return {};
    std::vector<uint8_t> d(2048);
    const long n = client_.RecvFrom(d.data(), d.size(), nullptr);
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return d;
  }
  // The server's return cookie for this client, from an information request
  // that carries none.
  cw::Cookie Cookie(cw::StreamId id) {
    Send(cw::EncodeServerInfoRequest(id, cw::Cookie{}));
    const std::vector<uint8_t> d = Next();
    EXPECT_EQ(d.size(), cw::kServerInfoRequestCookieSize);
    const auto cookie = cw::ParseReturnCookie(d);
    EXPECT_TRUE(cookie);
    return cookie.value_or(cw::Cookie{});
  }
  cw::Token Token(cw::StreamId id) {
    Send(cw::EncodeServerInfoRequest(id, Cookie(id)));
    const auto info = cw::ParseServerInfo(Next());
    EXPECT_TRUE(info);
    if (!info) return {};
    EXPECT_EQ(info->id, id);
    EXPECT_EQ(info->max_bandwidth, 2'000'000u);
    EXPECT_EQ(info->max_packet_rate, 5000u);
    return info->token;
  }
  // Sequence numbers of downstream data until quiet for quiet_ms.
  std::vector<uint32_t> Drain(cw::StreamId id, int quiet_ms = 500) {
    std::vector<uint32_t> seqs;
    for (;;) {
      const std::vector<uint8_t> d = Next(quiet_ms);
      if (d.empty()) return seqs;
      const auto data = cw::ParseDownstreamData(d);
      if (data && data->id == id) seqs.push_back(data->sequence);
    }
  }

  uint16_t port_ = 0;
  // For budgets: a minute that cannot turn in the middle of a test.
  platform::FakeClock still_clock_;
  testutil::InProcessServer server_;
  platform::Socket client_;
};

TEST_F(CapacityServiceTest, LimitsAndTokenComeOnlyToAnAddressThatEchoedItsCookie) {
  const cw::StreamId id{11, 12};
  // The short form predates the cookie: whatever it would be told is larger.
  Send(cw::EncodeServerInfoRequest(id));
  EXPECT_TRUE(Next(300).empty());
  const cw::Cookie cookie = Cookie(id);
  cw::Cookie forged = cookie;
  forged[0] ^= 1;
  Send(cw::EncodeServerInfoRequest(id, forged));
  EXPECT_TRUE(cw::ParseReturnCookie(Next())) << "a wrong cookie brings a fresh one, no more";
  // From another port of the same address the cookie is not this client's.
  platform::Socket other =
      platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
  ASSERT_EQ(other.Bind(platform::SockAddr::Loopback(platform::Family::kIPv4, 0)), 0);
  const auto echoed = cw::EncodeServerInfoRequest(id, cookie);
  other.SendTo(echoed.data(), echoed.size(),
               platform::SockAddr::Loopback(platform::Family::kIPv4, port_));
  ASSERT_GT(platform::WaitReadable(other.fd(), 2000), 0);
  std::vector<uint8_t> d(64);
  d.resize(static_cast<size_t>(std::max(0L, other.RecvFrom(d.data(), d.size(), nullptr))));
  EXPECT_TRUE(cw::ParseReturnCookie(d));
  Send(echoed);
  EXPECT_TRUE(cw::ParseServerInfo(Next()));
}

TEST_F(CapacityServiceTest, AnAddressPastItsShareIsToldSoInNoMoreThanItsRequest) {
  Options o;
  o.capacity.address_bytes_per_minute = 60'000;  // a stream of 50,000 bytes, then answers
  Start(std::move(o), still_clock_);
  const cw::Token token = Token({21, 0});
  Send(cw::Encode(cw::BeginDownstream{{21, 1}, token, 1000, 50, 500}));
  EXPECT_EQ(Drain({21, 1}).size(), 50u);
  const auto second = cw::Encode(cw::BeginDownstream{{21, 2}, token, 1000, 50, 500});
  Send(second);
  const std::vector<uint8_t> d = Next();
  EXPECT_EQ(cw::ParseServerError(d), cw::kErrorAddressBudget);
  EXPECT_LE(d.size(), second.size());
}

TEST_F(CapacityServiceTest, DownstreamComesPacedInOrderAndARepeatedStartAddsNothing) {
  const cw::StreamId id{1, 2};
  const cw::Token token = Token(id);
  const cw::BeginDownstream begin{id, token, 200, 50, 250};
  const auto start = std::chrono::steady_clock::now();
  Send(cw::Encode(begin));
  Send(cw::Encode(begin));  // repeated: the same stream answers it
  const std::vector<uint32_t> seqs = Drain(id);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(seqs.size(), 50u);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(seqs[i], i);
  // 50 packets at 250 per second take about 200 ms, not a burst.
  EXPECT_GE(took, std::chrono::milliseconds(190));
}

TEST_F(CapacityServiceTest, RequestsWithoutAValidTokenOrBeyondTheLimitsGetAServerError) {
  const cw::StreamId id{3, 4};
  const cw::Token token = Token(id);
  cw::Token forged = token;
  forged[5] ^= 0xFF;
  const struct {
    const char* what;
    cw::BeginDownstream begin;
    uint32_t code;
  } cases[] = {
      {"forged token", {id, forged, 200, 10, 100}, cw::kErrorBadToken},
      {"rate above the maximum", {{3, 5}, token, 1000, 10000, 2001}, cw::kErrorRateLimit},
      {"packet size", {{3, 6}, token, 20, 10, 100}, cw::kErrorPacketSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Send(cw::Encode(c.begin));
    const std::vector<uint8_t> d = Next();
    EXPECT_EQ(cw::ParseServerError(d), c.code);
  }
  // The token of one address is useless from another.
  platform::Socket other =
      platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
  ASSERT_EQ(other.Bind(*platform::SockAddr::Parse("127.0.0.2", 0)), 0);
  const auto begin = cw::Encode(cw::BeginDownstream{{9, 9}, token, 200, 10, 100});
  other.SendTo(begin.data(), begin.size(),
               platform::SockAddr::Loopback(platform::Family::kIPv4, port_));
  ASSERT_GT(platform::WaitReadable(other.fd(), 2000), 0);
  std::vector<uint8_t> d(64);
  d.resize(static_cast<size_t>(std::max(0L, other.RecvFrom(d.data(), d.size(), nullptr))));
  EXPECT_EQ(cw::ParseServerError(d), cw::kErrorBadToken);
}

TEST_F(CapacityServiceTest, OneAddressRunsOnlyItsShareOfStreams) {
  const cw::Token token = Token({5, 0});
  for (uint32_t i = 1; i <= 2; ++i)
    Send(cw::Encode(cw::BeginDownstream{{5, i}, token, 100, 400, 200}));
  Send(cw::Encode(cw::BeginDownstream{{5, 3}, token, 100, 400, 200}));
  bool busy = false;
  for (std::vector<uint8_t> d = Next(); !d.empty() && !busy; d = Next(300)) {
    busy = cw::ParseServerError(d) == cw::kErrorBusy;
  }
  EXPECT_TRUE(busy);
}

TEST_F(CapacityServiceTest, UpstreamArrivalsComeBackInResultPages) {
  const cw::StreamId id{7, 8};
  const cw::Token token = Token(id);
  const cw::BeginUpstream begin{id, token, 100, 20, false, 1000};
  Send(cw::Encode(begin));
  const auto key = cw::ParseBeginUpstreamAck(Next());
  ASSERT_TRUE(key);
  Send(cw::Encode(begin));  // a repeated start gets the same key
  EXPECT_EQ(cw::ParseBeginUpstreamAck(Next()), key);
  std::vector<uint8_t> datagram(100);
  cw::EncodeUpstreamData({id, token, *key, 0}, datagram);
  for (uint32_t seq = 0; seq < 20; ++seq) {
    if (seq == 3 || seq == 4) continue;  // lost
    cw::SetUpstreamSequence(datagram, seq);
    Send(datagram);
  }
  cw::SetUpstreamSequence(datagram, 5);
  Send(datagram);  // a duplicate counts once
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Send(cw::Encode(cw::RequestUpstreamResult{id, token, *key, 0}));
  const std::vector<uint8_t> page = Next();
  const auto head = cw::ParseUpstreamResultPage(page);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->bytes, 1800u);
  EXPECT_EQ(head->loss, 1000);  // 2 of 20
  EXPECT_EQ(head->page_count, 1);
  EXPECT_EQ(head->entry_count, 20u);
  std::vector<uint32_t> bytes;
  cw::ForEachResultEntry(page, *head,
                         [&](uint64_t, cw::ResultEntry e) { bytes.push_back(e.bytes); });
  EXPECT_EQ(bytes[3], 0u);
  EXPECT_EQ(bytes[5], 100u);
  // Another key is no stream.
  cw::UpstreamKey wrong = *key;
  wrong[0] ^= 1;
  Send(cw::Encode(cw::RequestUpstreamResult{id, token, wrong, 0}));
  EXPECT_EQ(cw::ParseServerError(Next()), cw::kErrorBadRequest);
}

}  // namespace
}  // namespace ombrel::testserver
