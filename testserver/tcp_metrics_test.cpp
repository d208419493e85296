#include "testserver/tcp_metrics.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/socket.h"

namespace ombrel::testserver {
namespace {

namespace speed = protocol::speed;

TEST(TcpMetricsTest, TableNamesEveryKeyTheAgentReadsOnce) {
  std::set<std::string_view> expected = {speed::kKeyMtu};
  for (auto k : speed::kSendCounterKeys) expected.insert(k);
  for (auto k : speed::kReceiveCounterKeys) expected.insert(k);
  for (auto k : speed::kEthernetCounterKeys) expected.insert(k);
  std::set<std::string_view> seen;
  for (size_t i = 0; i < kMetricMappingCount; ++i) {
    EXPECT_TRUE(seen.insert(kMetricMappings[i].key).second) << kMetricMappings[i].key;
  }
  EXPECT_EQ(seen, expected);
}

TEST(TcpMetricsTest, KernelFiguresLandOnTheirKeys) {
  platform::TcpConnectionStats s;
  s.path_mtu = 1500;
  s.retransmit_timeouts = 2;
  s.total_retransmits = 17;
  s.bytes_retransmitted = 5'000'000'000;  // above 32 bits: clipped, not wrapped
  s.out_of_order_received = 9;
  s.lost = 3;  // a current figure, not a total: deliberately not mapped
  const speed::AcmMetrics m = MetricsFromStats(s);
  EXPECT_EQ(m.mtu, 1500u);
  EXPECT_EQ(m.send[0], 2u);           // tcptxrtxtmo
  EXPECT_EQ(m.send[1], 0u);           // tcptxrtxfast
  EXPECT_EQ(m.send[2], 17u);          // tcptxpretx
  EXPECT_EQ(m.send[3], 0xFFFFFFFFu);  // tcptxbretx
  EXPECT_EQ(m.receive[0], 9u);        // tcprxpooo
  EXPECT_EQ(m.receive[13], 0u);       // tcpbyteslost
  for (uint32_t v : m.ethernet) EXPECT_EQ(v, 0u);
  // What the server writes, the agent reads back the same.
  speed::AcmMetrics back;
  speed::KeyValueParser p;
  const std::string text = speed::WriteMetrics(m);
  p.FeedMetrics(text.data(), text.size(), &back);
  EXPECT_EQ(back, m);
}

TEST(TcpMetricsTest, ReadsALiveConnection) {
  using platform::SockAddr;
  using platform::Socket;
  Socket listener = Socket::Open(platform::Family::kIPv4, platform::SocketType::kStream);
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(listener.Bind(SockAddr::Loopback(platform::Family::kIPv4, 0)), 0);
  ASSERT_EQ(listener.Listen(1), 0);
  Socket client = Socket::Open(platform::Family::kIPv4, platform::SocketType::kStream);
  ASSERT_EQ(client.Connect(*listener.LocalAddress()), 0);
  Socket server = listener.Accept();
  ASSERT_TRUE(server.valid());
  const speed::AcmMetrics m = MetricsOfConnection(server.fd());
  EXPECT_GT(m.mtu, 40u);
  // Not a socket: all zero, no crash.
  EXPECT_EQ(MetricsOfConnection(-1), speed::AcmMetrics{});
}

}  // namespace
}  // namespace ombrel::testserver
