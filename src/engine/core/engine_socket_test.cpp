#include "engine/core/engine_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/engine_log.h"
#include "engine/core/send_buffer.h"
#include "platform/clock.h"
#include "platform/ipv4_address.h"

namespace ombrel::engine {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

class EngineSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SetEngineLogSize(1 << 20), 0);
    StartThreadLogCapture();
    listener_ = platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kStream);
    ASSERT_EQ(listener_.Bind(platform::SockAddr::Loopback(platform::Family::kIPv4, 0)), 0);
    ASSERT_EQ(listener_.Listen(8), 0);
    port_ = listener_.LocalAddress()->port();
  }
  void TearDown() override { EndThreadLog(); }

  // A loopback port with nothing listening on it.
  static int ClosedPort() {
    platform::Socket s =
        platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kStream);
    s.Bind(platform::SockAddr::Loopback(platform::Family::kIPv4, 0));
    return s.LocalAddress()->port();
  }

  // A connected pair: the engine record and the accepted peer.
  EngineSocketPtr Connect(platform::Socket* peer) {
    int rtt = 0;
    EngineSocketPtr s(TcpConnect(MakeIPv4Address(kLoopback, port_), &rtt, 0, 0, 2000));
    if (s) *peer = listener_.Accept();
    return s;
  }

  static std::string Log() { return CurrentCaptureText(); }

  platform::Socket listener_;
  int port_ = 0;
};

TEST_F(EngineSocketTest, ConnectToAListenerMeasuresAtLeastOneMillisecond) {
  int rtt = 0;
  EngineSocketPtr s(TcpConnect(MakeIPv4Address(kLoopback, port_), &rtt, 0, 0, 2000));
  ASSERT_TRUE(s);
  EXPECT_GE(rtt, 1);
  EXPECT_EQ(s->tag.load(), kEngineSocketTag);
  EXPECT_EQ(GetLastLocalAddress(), kLoopback);
  EXPECT_EQ(GetPeerAddress(s->fd()), kLoopback);
  std::string log = Log();
  EXPECT_NE(log.find("TcpConnect: Connecting to 127.0.0.1 port " + std::to_string(port_) + "...\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("connected OK. Rtt=" + std::to_string(rtt) + "\n"), std::string::npos) << log;
}

TEST_F(EngineSocketTest, ConnectToAClosedPortFailsWithRttMinusOne) {
  int port = ClosedPort();
  int rtt = 0;
  EXPECT_EQ(TcpConnect(MakeIPv4Address(kLoopback, port), &rtt, 0, 0, 2000), nullptr);
  EXPECT_EQ(rtt, -1);
  EXPECT_NE(Log().find("Connect failed [127.0.0.1:" + std::to_string(port) + "]\n"),
            std::string::npos);
}

TEST_F(EngineSocketTest, ConnectThatNeverCompletesEndsAtTheTimeOut) {
  // A listener whose accept queue is full drops further handshakes, so the
  // next connect stays pending: the loopback stand-in for an unroutable host.
  platform::Socket full =
      platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kStream);
  ASSERT_EQ(full.Bind(platform::SockAddr::Loopback(platform::Family::kIPv4, 0)), 0);
  ASSERT_EQ(full.Listen(0), 0);
  platform::SockAddr address = *full.LocalAddress();
  std::vector<EngineSocketPtr> queued;
  int rtt = 0;
  int64_t took = 0;
  for (int i = 0; i < 8; ++i) {
    int64_t start = platform::NowMs();
    EngineSocketPtr s(TcpConnect(address, &rtt, 0, 0, 300));
    took = platform::NowMs() - start;
    if (!s) break;
    queued.push_back(std::move(s));
  }
  ASSERT_LT(queued.size(), 8u) << "the accept queue never filled";
  EXPECT_EQ(rtt, -1);
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 1500);
}

TEST_F(EngineSocketTest, ConvenienceFormsCheckTheirArguments) {
  std::string host_with_port = "127.0.0.1:1";  // the port argument wins
  struct {
    const char* name;
    const char* host;
    int port;
    bool connects;
    const char* log;
  } cases[] = {
      {"null host", nullptr, port_, false, ""},
      {"empty host", "", port_, false, ""},
      {"port 0", "127.0.0.1", 0, false, "TcpConnect: Bad port (0)\n"},
      {"host part before the colon", host_with_port.c_str(), port_, true, ""},
      {"name", "localhost", port_, true, ""},
      {"nothing before the colon", ":80", port_, false,
       "Failed to resolve name (gethostbyname()): Error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int rtt = 0;
    EngineSocketPtr s(TcpConnect(c.host, c.port, &rtt));
    EXPECT_EQ(s != nullptr, c.connects);
    EXPECT_EQ(rtt >= 1, c.connects);
    if (s) platform::Socket accepted = listener_.Accept();
    if (*c.log) {
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
  }
}

TEST_F(EngineSocketTest, ResolveNameUsesTheHostPartAndTheGivenPort) {
  struct {
    const char* name;
    int port;
    int ok;
    uint32_t address;
  } cases[] = {
      {"127.0.0.1", 80, 1, kLoopback},
      {"localhost:9999", 81, 1, kLoopback},
      {"10.1", 82, 1, 0x0A000001},
      {"0x7f.1", 83, 1, kLoopback},
      {"", 80, 0, 0},
      {":80", 80, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SockAddr address;
    EXPECT_EQ(ResolveName(c.name, c.port, &address), c.ok);
    if (c.ok) {
      EXPECT_EQ(HostOrderIPv4(address), c.address);
      EXPECT_EQ(address.port(), c.port);
    }
    EXPECT_EQ(ResolveAddress(c.name), c.address);
  }
}

TEST_F(EngineSocketTest, NonBlockingConnectLeavesTheOutcomeToTheCaller) {
  struct {
    const char* name;
    const char* host;
    int port;
    bool reachable;
  } cases[] = {
      {"listening port", "127.0.0.1", port_, true},
      {"closed port", "127.0.0.1", ClosedPort(), false},
      {"unresolvable", ":1", port_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSocketPtr s(CreateEngineSocket(platform::SocketType::kStream, 0, 0));
    ASSERT_TRUE(s);
    int rc = ConnectNonBlocking(c.host, c.port, s.get());
    EXPECT_TRUE(rc == 0 || rc == -1);
    if (!c.reachable) {
      EXPECT_EQ(rc == 0, false);
      continue;
    }
    // Pending or done: either way the socket becomes writable without error.
    ASSERT_EQ(WaitWritable(s->fd(), 1, 0), 1);
    int error = -1;
    ASSERT_EQ(s->socket.GetOption(platform::SocketOption::kError, &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(HostOrderIPv4(s->remote), kLoopback);
    platform::Socket accepted = listener_.Accept();
    EXPECT_TRUE(accepted.valid());
  }
}

TEST_F(EngineSocketTest, BufferSizeZeroChangesNothing) {
  platform::Socket peer;
  EngineSocketPtr s = Connect(&peer);
  ASSERT_TRUE(s);
  int before = GetSocketBufferSize(s->fd(), kReceiveBuffer);
  ASSERT_GT(before, 0);
  EXPECT_EQ(SetSocketBufferSize(s->fd(), kReceiveBuffer, 0), 1);
  EXPECT_EQ(SetSocketBufferSize(s->fd(), kSendBuffer, -5), 1);
  EXPECT_EQ(GetSocketBufferSize(s->fd(), kReceiveBuffer), before);
  EXPECT_EQ(Log().find("Set receive buffer size"), std::string::npos);

  EXPECT_EQ(SetSocketBufferSize(s->fd(), kSendBuffer, 65536), 1);
  int now = GetSocketBufferSize(s->fd(), kSendBuffer);
  EXPECT_NE(Log().find("Set send buffer size to 65536. (" + std::to_string(now) + " set)\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(GetSocketBufferSize(-1, kSendBuffer), -1);
  EXPECT_NE(Log().find("getting socket buffer size\n"), std::string::npos);
}

TEST_F(EngineSocketTest, ReceiveTimesOutThenSeesTheClose) {
  platform::Socket peer;
  EngineSocketPtr s = Connect(&peer);
  ASSERT_TRUE(s);
  char buf[16];
  int64_t start = platform::NowMs();
  EXPECT_EQ(SocketReceive(s.get(), 0, 50000, buf, sizeof buf), 0);
  EXPECT_GE(platform::NowMs() - start, 40);
  EXPECT_EQ(s->failed.load(), 0);

  peer.Send("hey", 3);
  EXPECT_EQ(SocketReceive(s.get(), 1, 0, buf, sizeof buf), 3);
  peer.Close();
  EXPECT_EQ(SocketReceive(s.get(), 1, 0, buf, sizeof buf), -1);
  EXPECT_EQ(s->failed.load(), 1);
}

TEST_F(EngineSocketTest, SendStopsAtItsTimeLimitWhenThePeerDoesNotRead) {
  platform::Socket peer;
  EngineSocketPtr s = Connect(&peer);
  ASSERT_TRUE(s);
  std::vector<char> big(64 << 20, 'x');
  int64_t start = platform::NowMs();
  int sent = SocketSend(s.get(), 0, 300000, big.data(), static_cast<int>(big.size()));
  int64_t took = platform::NowMs() - start;
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(big.size()));
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 1500);
  EXPECT_EQ(s->failed.load(), 0);
}

TEST_F(EngineSocketTest, SendRandomSendsAtMostOneBlock) {
  platform::Socket peer;
  EngineSocketPtr s = Connect(&peer);
  ASSERT_TRUE(s);
  ASSERT_EQ(peer.SetReceiveBufferSize(1 << 20), 0);
  struct {
    int ask;
    int want;
  } cases[] = {{100, 100}, {65535, 65535}, {200000, 65535}, {0, 0}, {-3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    int sent = SendRandom(s.get(), c.ask);
    EXPECT_EQ(sent, c.want);
    int got = 0;
    std::vector<char> buf(1 << 17);
    while (got < sent && platform::WaitReadable(peer, 1000) == 1) {
      long n = peer.Recv(buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<int>(n);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(EngineSocketTest, UdpSocketResolvesItsPeer) {
  EngineSocketPtr s(CreateUdpSocket("localhost", 5000, 0));
  ASSERT_TRUE(s);
  EXPECT_EQ(HostOrderIPv4(s->remote), kLoopback);
  EXPECT_EQ(s->remote.port(), 5000);
  EXPECT_EQ(CreateUdpSocket(":1", 5000, 0), nullptr);
  EngineSocketPtr unnamed(CreateUdpSocket(nullptr, 0, 0));
  EXPECT_TRUE(unnamed);
}

TEST_F(EngineSocketTest, BindingATakenPortFails) {
  EngineSocketPtr first(CreateEngineSocket(platform::SocketType::kDatagram, 0, 0));
  ASSERT_TRUE(first);
  EngineSocketPtr udp(CreateUdpSocket(nullptr, 0, 0));
  ASSERT_TRUE(udp);
  platform::Socket holder =
      platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
  ASSERT_EQ(holder.Bind(platform::SockAddr::Any(platform::Family::kIPv4, 0)), 0);
  int taken = holder.LocalAddress()->port();
  EXPECT_EQ(CreateEngineSocket(platform::SocketType::kDatagram, 0, taken), nullptr);
  EXPECT_NE(Log().find("\nFailed to bind to local port/interface: Error "), std::string::npos);
}

TEST(SendBufferData, KeepsOneByteFreeAndDropsTheRest) {
  struct {
    size_t ask;
    size_t capacity;
    std::vector<std::string> appends;
    std::string want;
  } cases[] = {
      {0, 516, {"abc"}, "abc"},
      {4, 8, {"abcdefghij"}, "abcdefg"},
      {4, 8, {"abc", "defgh"}, "abcdefg"},
      {4, 8, {"abcdefg", "x"}, "abcdefg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SendBufferData b(c.ask);
    EXPECT_EQ(b.capacity(), c.capacity);
    for (const auto& a : c.appends) b.AppendText(a);
    EXPECT_EQ(std::string(b.data(), b.length()), c.want);
  }
  SendBufferData line(10);
  line.AppendLine("GET");
  EXPECT_EQ(std::string(line.data()), "GET\r\n");
  line.Empty();
  EXPECT_EQ(line.length(), 0u);
}

TEST_F(EngineSocketTest, SendBufferSendsAllOrReportsFailure) {
  platform::Socket peer;
  EngineSocketPtr s = Connect(&peer);
  ASSERT_TRUE(s);
  auto b = std::make_unique<SendBufferData>(32);
  b->AppendLine("hello");
  EXPECT_EQ(SendBuffer(s.get(), std::move(b)), 0);
  char buf[16] = {};
  ASSERT_EQ(platform::WaitReadable(peer, 1000), 1);
  EXPECT_EQ(peer.Recv(buf, sizeof buf), 7);
  EXPECT_EQ(SendBuffer(s.get(), nullptr), -1);
}

}  // namespace
}  // namespace ombrel::engine
