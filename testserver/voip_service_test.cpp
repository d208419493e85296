#include "testserver/voip_service.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "testserver/address_counter.h"
#include "testserver/in_process_server_test_util.h"

namespace ombrel::testserver {
namespace {

namespace vw = protocol::voip;

TEST(VoipArrivals, KeepsFirstArrivalPerNumberAndPagesThem) {
  VoipArrivals a(vw::kValuesPerPage + 3);
  a.Arrived(0, 20);
  a.Arrived(0, 99);          // a duplicate changes nothing
  a.Arrived(5, -3);          // clock skew never reads as a marker
  a.Arrived(0xFFFFFFFF, 1);  // beyond the session
  a.Arrived(vw::kValuesPerPage + 2, 40);
  EXPECT_EQ(a.received(), 3u);
  const auto first = a.Page(0);
  ASSERT_EQ(first.size(), vw::kValuesPerPage);
  EXPECT_EQ(first[0], 20);
  EXPECT_EQ(first[1], vw::kPageNotReceived);
  EXPECT_EQ(first[5], 0);
  const auto second = a.Page(1);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[2], 40);
  EXPECT_TRUE(a.Page(2).empty());
  EXPECT_TRUE(a.Page(0xFFFFFFFF).empty());
}

// ---------------------------------------------------------------------------
// On loopback, as an agent meets it.

using platform::Family;
using platform::SockAddr;
using platform::Socket;
using platform::SocketType;

class VoipServiceTest : public ::testing::Test {
 protected:
  // What a test changes of the server's options before it starts.
  virtual void Adjust(Options&) {}
  void SetUp() override {
    Options o;
    o.voip.port = up_ = testutil::FreePort(SocketType::kDatagram);
    o.voip.upload_port = down_ = testutil::FreePort(SocketType::kDatagram);
    o.voip.sip_port = sip_ = testutil::FreePort(SocketType::kStream);
    Adjust(o);
    ASSERT_TRUE(server_.Start(std::move(o)));
    client_ = Socket::Open(Family::kIPv4, SocketType::kDatagram);
    ASSERT_EQ(client_.Bind(SockAddr::Loopback(Family::kIPv4, 0)), 0);
  }
  template <typename Bytes>
  void Send(const Bytes& d, uint16_t port) {
    client_.SendTo(d.data(), d.size(), SockAddr::Loopback(Family::kIPv4, port));
  }
  std::vector<uint8_t> Next(int timeout_ms = 2000) {
    if (platform::WaitReadable(client_.fd(), timeout_ms) <= 0) return {};
    std::vector<uint8_t> d(2048);
    const long n = client_.RecvFrom(d.data(), d.size(), nullptr);
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return d;
  }
  // Sends a request without a cookie, takes the return cookie it brings
  // (no larger than the request) and sends the request again with it; the
  // answer to that.
  std::vector<uint8_t> AskWithCookie(std::span<const uint8_t> request, uint16_t port) {
    const auto bare = vw::WithCookie(request, vw::Cookie{});
    Send(bare, port);
    const std::vector<uint8_t> d = Next();
    EXPECT_LE(d.size(), bare.size());
    const auto cookie = vw::ParseCookie(d);
    EXPECT_TRUE(cookie);
    if (!cookie) return {};
    Send(vw::WithCookie(request, *cookie), port);
    return Next();
  }

  uint16_t up_ = 0, down_ = 0, sip_ = 0;
  testutil::InProcessServer server_;
  Socket client_;
};

TEST_F(VoipServiceTest, UpstreamArrivalsComeBackInPages) {
  const vw::SessionId id{5, 6};
  Send(vw::Encode(vw::StartSend{id, 5, 1, 160}), up_);
  const auto confirm = vw::ParseHeader(Next());
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->type, vw::kSendConfirm);
  std::vector<uint8_t> packet(160);
  for (uint32_t n : {0u, 1u, 3u, 4u, 4u, 99u}) {
    vw::WriteUpData(packet, id, n);
    Send(packet, up_);
  }
  // Datagrams on one socket arrive in order: the page sees every packet.
  auto page = vw::ParsePage(AskWithCookie(vw::EncodePageRequest(id, 0), up_));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->values.size(), 5u);
  EXPECT_EQ(page->values[2], vw::kPageNotReceived);
  for (size_t i : {0u, 1u, 3u, 4u}) EXPECT_GE(page->values[i], 0) << i;
  page = vw::ParsePage(AskWithCookie(vw::EncodePageRequest(id, 1), up_));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->words, 0u);
  // A session beyond the server's bounds is never confirmed.
  Send(vw::Encode(vw::StartSend{{9, 9}, 400000, 10, 160}), up_);
  EXPECT_TRUE(Next(300).empty());
}

class VoipServiceSmallBookTest : public VoipServiceTest {
 protected:
  void Adjust(Options& o) override { o.voip.max_records = 2; }
};

// A full book of upstream sessions still receiving refuses a new one: it
// never drops a session whose packets are still coming.
TEST_F(VoipServiceSmallBookTest, AFullBookRefusesANewUpstreamRatherThanDropOneReceiving) {
  for (uint32_t n : {1u, 2u}) {
    Send(vw::Encode(vw::StartSend{{n, n}, 5, 10, 160}), up_);
    const auto confirm = vw::ParseHeader(Next());
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->type, vw::kSendConfirm);
  }
  Send(vw::Encode(vw::StartSend{{3, 3}, 5, 10, 160}), up_);
  EXPECT_TRUE(Next(300).empty());
  // The oldest session still counts what arrives.
  std::vector<uint8_t> packet(160);
  vw::WriteUpData(packet, {1, 1}, 0);
  Send(packet, up_);
  const auto page = vw::ParsePage(AskWithCookie(vw::EncodePageRequest({1, 1}, 0), up_));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->values.size(), 5u);
  EXPECT_GE(page->values[0], 0);
}

TEST_F(VoipServiceTest, DownstreamIsPacedAndStamped) {
  const vw::SessionId id{7, 8};
  const auto confirm = AskWithCookie(vw::Encode(vw::StartReceive{id, 160, 1, 20, 0}), down_);
  ASSERT_TRUE(vw::ParseHeader(confirm));
  ASSERT_EQ(vw::ParseHeader(confirm)->type, vw::kReceiveConfirm);
  std::vector<vw::DownData> got;
  while (true) {
    auto d = Next(1000);
    if (d.empty()) break;
    if (auto m = vw::ParseDownData(d)) got.push_back(*m);
  }
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.back().number, 19u);
  // Packet 19 is due 950 ms in; its stamp says when it left.
  EXPECT_GE(got.back().send_ms, 900);
  EXPECT_LT(got.back().send_ms, 2000);
}

// The agent's REGISTER, its challenge and the digest that answers it, through
// `exchange` (request in, answer out); the realm and nonce for more requests.
struct Challenge {
  vw::SipRequestParts parts;
  std::string realm;
  std::string nonce;
};
template <typename Exchange>
Challenge RegisterWithDigest(uint16_t sip_port, bool udp, Exchange exchange) {
  Challenge c;
  vw::SipRequestParts& p = c.parts;
  p.method = "REGISTER";
  p.udp = udp;
  p.local_address = "127.0.0.1";
  p.sip_port = sip_port;
  p.cseq = 1;
  const auto challenge = exchange(vw::BuildSipRequest(p, ""));
  EXPECT_EQ(challenge.status, 407);
  const auto header = challenge.Header("Proxy-Authenticate");
  if (!header) return c;
  c.realm = vw::SipParam(*header, "realm").value_or("");
  c.nonce = vw::SipParam(*header, "nonce").value_or("");
  p.cseq = 2;
  p.authorization =
      vw::SipAuthorizationLine(true, c.realm, c.nonce, "REGISTER", vw::SipRequestUri(sip_port));
  const auto ok = exchange(vw::BuildSipRequest(p, ""));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("CSeq"), "2 REGISTER");
  return c;
}

TEST_F(VoipServiceTest, SipOverUdpIgnoresNonSipAndNeverAnswersLarger) {
  Send(std::string("hello"), sip_);
  EXPECT_TRUE(Next(300).empty());
  RegisterWithDigest(sip_, true, [&](const std::string& request) -> vw::SipMessage {
    Send(request, sip_);
    const auto d = Next();
    EXPECT_LE(d.size(), request.size());
    vw::SipReader reader;
    reader.Feed(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    reader.FinishDatagram();
    auto m = reader.Next();
    return m ? *m : vw::SipMessage{};
  });
}

// Before the client has echoed its cookie no answer is larger than the
// request: a stream or a page needs the cookie of the very address and port.
TEST_F(VoipServiceTest, StreamsAndPagesComeOnlyToAnAddressThatEchoedItsCookie) {
  const vw::SessionId id{11, 12};
  const auto start = vw::Encode(vw::StartReceive{id, 1000, 1, 50, 0});
  // The form without a cookie gets the cookie, of no more than its size.
  Send(start, down_);
  std::vector<uint8_t> d = Next();
  EXPECT_LE(d.size(), start.size());
  const auto cookie = vw::ParseCookie(d);
  ASSERT_TRUE(cookie);
  vw::Cookie forged = *cookie;
  forged[7] ^= 1;
  Send(vw::WithCookie(start, forged), down_);
  EXPECT_TRUE(vw::ParseCookie(Next())) << "a wrong cookie starts nothing";
  Socket other = Socket::Open(Family::kIPv4, SocketType::kDatagram);
  ASSERT_EQ(other.Bind(SockAddr::Loopback(Family::kIPv4, 0)), 0);
  const auto echoed = vw::WithCookie(start, *cookie);
  other.SendTo(echoed.data(), echoed.size(), SockAddr::Loopback(Family::kIPv4, down_));
  ASSERT_GT(platform::WaitReadable(other.fd(), 2000), 0);
  d.assign(2048, 0);
  d.resize(static_cast<size_t>(std::max(0L, other.RecvFrom(d.data(), d.size(), nullptr))));
  EXPECT_TRUE(vw::ParseCookie(d)) << "another port's cookie starts nothing";
  EXPECT_EQ(platform::WaitReadable(other.fd(), 300), 0) << "and nothing follows";

  // A page request of the short form gets nothing: the cookie is larger.
  Send(vw::Encode(vw::StartSend{id, 5, 1, 160}), up_);
  ASSERT_EQ(vw::ParseHeader(Next())->type, vw::kSendConfirm);
  Send(vw::EncodePageRequest(id, 0), up_);
  EXPECT_TRUE(Next(300).empty());
}

class VoipServiceBudgetTest : public VoipServiceTest {
 protected:
  void Adjust(Options& o) override { o.voip.address_bytes_per_second = 30'000; }
};

TEST_F(VoipServiceBudgetTest, ADownstreamPastTheAddressShareIsRefusedInNoMoreThanItsRequest) {
  // 50 packets a second of 1000 bytes: 50,000 bytes a second, above the share.
  const auto start = vw::Encode(vw::StartReceive{{13, 14}, 1000, 1, 50, 0});
  const auto d = AskWithCookie(start, down_);
  EXPECT_EQ(vw::ParseRefused(d), vw::kRefusedAddressBudget);
  EXPECT_LE(d.size(), start.size() + vw::kCookieSize);
  // Within the share it runs.
  const auto small = AskWithCookie(vw::Encode(vw::StartReceive{{13, 15}, 100, 1, 50, 0}), down_);
  ASSERT_TRUE(vw::ParseHeader(small));
  EXPECT_EQ(vw::ParseHeader(small)->type, vw::kReceiveConfirm);
}

TEST_F(VoipServiceTest, SipOverTcpChallengesThenAccepts) {
  Socket tcp = Socket::Open(Family::kIPv4, SocketType::kStream);
  ASSERT_EQ(tcp.Connect(SockAddr::Loopback(Family::kIPv4, sip_)), 0);
  vw::SipReader reader;
  auto exchange = [&](const std::string& request) -> vw::SipMessage {
    tcp.Send(request.data(), request.size());
    std::array<char, 2048> buffer{};
    while (platform::WaitReadable(tcp, 2000) > 0) {
      const long n = tcp.Recv(buffer.data(), buffer.size());
      if (n <= 0) break;
      reader.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
      if (auto m = reader.Next()) return *m;
    }
    return {};
  };
  Challenge c = RegisterWithDigest(sip_, false, exchange);
  vw::SipRequestParts& p = c.parts;
  // The connection carries as many requests as come, an ACK getting no
  // answer among them.
  for (int32_t cseq = 3; cseq < 103; ++cseq) {
    p.cseq = cseq;
    p.method = "ACK";
    const std::string ack = vw::BuildSipRequest(p, "");
    p.method = "BYE";
    p.authorization =
        vw::SipAuthorizationLine(true, c.realm, c.nonce, "BYE", vw::SipRequestUri(sip_));
    // One write, so the test does not wait on delayed acknowledgements.
    const auto bye = exchange(ack + vw::BuildSipRequest(p, ""));
    ASSERT_EQ(bye.status, 200) << cseq;
    ASSERT_EQ(bye.Header("CSeq"), std::to_string(cseq) + " BYE");
  }
}

class VoipServiceShortIdleTest : public VoipServiceTest {
 protected:
  void Adjust(Options& o) override { o.voip.sip_idle_ms = 300; }
};

// The idle time runs from the last request, not from the connection's start.
TEST_F(VoipServiceShortIdleTest, ASipConnectionLastsWhileRequestsKeepComing) {
  Socket tcp = Socket::Open(Family::kIPv4, SocketType::kStream);
  ASSERT_EQ(tcp.Connect(SockAddr::Loopback(Family::kIPv4, sip_)), 0);
  const std::string options =
      "OPTIONS sip:a SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK1\r\nFrom: "
      "<sip:a@b>;tag=1\r\nTo: <sip:b@b>\r\nCall-ID: idle\r\nCSeq: 1 OPTIONS\r\n\r\n";
  vw::SipReader reader;
  std::array<char, 2048> buffer{};
  // Ten requests 100 ms apart: over three idle times in all.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(tcp.Send(options.data(), options.size()), static_cast<long>(options.size())) << i;
    ASSERT_GT(platform::WaitReadable(tcp, 2000), 0) << i;
    const long n = tcp.Recv(buffer.data(), buffer.size());
    ASSERT_GT(n, 0) << i;
    reader.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    ASSERT_EQ(reader.Next()->status, 200) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Then silence: the server closes it.
  ASSERT_GT(platform::WaitReadable(tcp, 2000), 0);
  EXPECT_EQ(tcp.Recv(buffer.data(), buffer.size()), 0);
}

TEST_F(VoipServiceTest, OneAddressHoldsAtMostItsShareOfSipConnections) {
  // Open means accepted: a refused connection is closed at once and reads EOF.
  auto connect = [&] {
    Socket tcp = Socket::Open(Family::kIPv4, SocketType::kStream);
    EXPECT_EQ(tcp.Connect(SockAddr::Loopback(Family::kIPv4, sip_)), 0);
    return tcp;
  };
  auto closed_within = [](Socket& tcp, int ms) {
    char byte = 0;
    return platform::WaitReadable(tcp, ms) > 0 && tcp.Recv(&byte, 1) == 0;
  };
  const int share = Options{}.voip.max_sip_connections_per_address;
  std::vector<Socket> held;
  for (int i = 0; i < share; ++i) held.push_back(connect());
  Socket one_more = connect();
  EXPECT_TRUE(closed_within(one_more, 2000));
  for (auto& tcp : held) EXPECT_FALSE(closed_within(tcp, 50));
  // A connection that ends gives its place back.
  held.pop_back();
  bool accepted = false;
  for (int attempt = 0; attempt < 20 && !accepted; ++attempt) {
    Socket again = connect();
    accepted = !closed_within(again, 100);
  }
  EXPECT_TRUE(accepted);
}

TEST(AddressCounter, SharesAndARemovalItNeverSaw) {
  AddressCounter c;
  c.Add("a");
  c.Add("a");
  c.Add("b");
  EXPECT_FALSE(c.Room("a", 10, 2));
  EXPECT_TRUE(c.Room("b", 10, 2));
  EXPECT_FALSE(c.Room("c", 3, 2));
  c.Remove("never-added");
  EXPECT_EQ(c.total(), 3);
  c.Remove("b");
  EXPECT_EQ(c.Of("b"), 0);
  EXPECT_EQ(c.addresses(), 1u);
  EXPECT_EQ(c.total(), 2);
}

}  // namespace
}  // namespace ombrel::testserver
