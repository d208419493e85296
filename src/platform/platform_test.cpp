#include <gtest/gtest.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace ombrel::platform {
namespace {

TEST(SockAddrTest, ParsesNumericAddressesOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* shown;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1:80"},
      {"::1", true, "[::1]:80"},
      {"[::1]", true, "[::1]:80"},
      {"localhost", false, ""},
      {"300.1.1.1", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = SockAddr::Parse(c.text, 80);
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->ToString(), c.shown);
    }
  }
}

TEST(SocketTest, LoopbackRoundTripOnBothFamilies) {
  for (Family f : {Family::kIPv4, Family::kIPv6}) {
    Socket listener = Socket::Open(f, SOCK_STREAM);
    ASSERT_TRUE(listener.valid());
    ASSERT_EQ(listener.Bind(SockAddr::Loopback(f, 0)), 0);
    ASSERT_EQ(listener.Listen(4), 0);
    auto addr = listener.LocalAddress();
    ASSERT_TRUE(addr);
    Socket client = Socket::Open(f, SOCK_STREAM);
    ASSERT_EQ(client.Connect(*addr), 0);
    ASSERT_EQ(WaitReadable(listener, 1000), 1);
    Socket server = listener.Accept();
    ASSERT_TRUE(server.valid());
    ASSERT_EQ(client.Send("ping", 4), 4);
    char buf[8] = {};
    ASSERT_EQ(WaitReadable(server, 1000), 1);
    ASSERT_EQ(server.Recv(buf, sizeof buf), 4);
    EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);
    // Nothing more to read: the wait times out instead of blocking.
    EXPECT_EQ(WaitReadable(server, 10), 0);
    client.Close();
    ASSERT_EQ(WaitReadable(server, 1000), 1);
    EXPECT_EQ(server.Recv(buf, sizeof buf), 0);
  }
}

TEST(SocketTest, SendToClosedPeerFailsWithoutSignal) {
  Socket listener = Socket::Open(Family::kIPv4, SOCK_STREAM);
  ASSERT_EQ(listener.Bind(SockAddr::Loopback(Family::kIPv4, 0)), 0);
  ASSERT_EQ(listener.Listen(1), 0);
  Socket client = Socket::Open(Family::kIPv4, SOCK_STREAM);
  ASSERT_EQ(client.Connect(*listener.LocalAddress()), 0);
  listener.Accept().Close();
  char data[65536] = {};
  long rc = 0;
  for (int i = 0; i < 100 && rc >= 0; ++i) rc = client.Send(data, sizeof data);
  EXPECT_LT(rc, 0);
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(500);
  EXPECT_EQ(clock.NowMs(), 500);
  clock.SleepMs(250);
  EXPECT_EQ(clock.NowMs(), 750);
  int64_t a = NowMs();
  SleepMs(20);
  EXPECT_GE(NowMs() - a, 20);
}

TEST(ProcessTest, ExecutablePathPointsAtThisTest) {
  EXPECT_NE(ExecutableName().find("ombrel_platform_test"), std::string::npos);
  EXPECT_EQ(ExecutablePath(), ExecutableDir() + "/" + ExecutableName());
}

}  // namespace
}  // namespace ombrel::platform
