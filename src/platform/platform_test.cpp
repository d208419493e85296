#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/instance_lock.h"
#include "platform/os_random.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/user_dirs.h"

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

TEST(SockAddrTest, LoopbackIsTheWholeIPv4BlockAndOneIPv6Address) {
  const struct {
    const char* text;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"::", false},
      {"::2", false},
      {"::ffff:127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = SockAddr::Parse(c.text, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->IsLoopback(), c.loopback);
  }
}

TEST(ByteOrderTest, NetworkOrderIsBigEndian) {
  const uint32_t net = HostToNet32(0x0A0B0C0D);
  unsigned char bytes[4];
  std::memcpy(bytes, &net, sizeof bytes);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[1], 0x0B);
  EXPECT_EQ(bytes[2], 0x0C);
  EXPECT_EQ(bytes[3], 0x0D);
  EXPECT_EQ(NetToHost32(net), 0x0A0B0C0Du);
}

TEST(SocketErrorTest, AnEmptyNonBlockingReadWouldBlock) {
  Socket listener = Socket::Open(Family::kIPv4, SocketType::kStream);
  ASSERT_EQ(listener.Bind(SockAddr::Loopback(Family::kIPv4, 0)), 0);
  ASSERT_EQ(listener.Listen(1), 0);
  Socket client = Socket::Open(Family::kIPv4, SocketType::kStream);
  ASSERT_EQ(client.Connect(*listener.LocalAddress()), 0);
  ASSERT_EQ(client.SetNonBlocking(true), 0);
  char byte = 0;
  ASSERT_LT(client.Recv(&byte, 1), 0);
  const SocketError error = LastSocketError();
  EXPECT_TRUE(IsWouldBlock(error));
  EXPECT_FALSE(IsInterrupted(error));
  EXPECT_NE(error.code, 0);
  EXPECT_FALSE(SocketErrorText(error).empty());

  int pending = -1;
  ASSERT_EQ(client.GetOption(SocketOption::kError, &pending), 0);
  EXPECT_EQ(pending, 0);
}

TEST(SocketTest, LoopbackRoundTripOnBothFamilies) {
  for (Family f : {Family::kIPv4, Family::kIPv6}) {
    Socket listener = Socket::Open(f, SocketType::kStream);
    ASSERT_TRUE(listener.valid());
    ASSERT_EQ(listener.Bind(SockAddr::Loopback(f, 0)), 0);
    ASSERT_EQ(listener.Listen(4), 0);
    auto addr = listener.LocalAddress();
    ASSERT_TRUE(addr);
    Socket client = Socket::Open(f, SocketType::kStream);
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
  Socket listener = Socket::Open(Family::kIPv4, SocketType::kStream);
  ASSERT_EQ(listener.Bind(SockAddr::Loopback(Family::kIPv4, 0)), 0);
  ASSERT_EQ(listener.Listen(1), 0);
  Socket client = Socket::Open(Family::kIPv4, SocketType::kStream);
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

TEST(ClockTest, SleepUntilNeverEndsBeforeItsDeadline) {
  UseFineTimerSlack();
  for (int64_t ahead_us : {-1000, 0, 1, 150, 2000}) {
    SCOPED_TRACE(ahead_us);
    const int64_t until = NowUs() + ahead_us;
    SleepUntilUs(until);
    EXPECT_GE(NowUs(), until);
  }
}

TEST(ClockTest, SleepTowardGoesAStepAtATimeUntilItsDeadline) {
  const int64_t due = NowUs() + 50'000;
  int steps = 0;
  while (!SleepTowardUs(due, 10'000)) ++steps;
  EXPECT_GE(NowUs(), due);
  // Four short steps at most, fewer when a wake-up came late.
  EXPECT_GE(steps, 1);
  EXPECT_LE(steps, 4);
}

TEST(ClockTest, LocalTimeFollowsTheZoneSetNow) {
  const struct {
    const char* zone;
    int hour;
  } cases[] = {{"UTC", 22}, {"UTC-2", 0}, {"UTC+5", 17}, {"UTC", 22}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ASSERT_TRUE(SetEnv("TZ", c.zone));
    std::tm local{};
    ASSERT_TRUE(LocalTime(1700000000, &local));  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(local.tm_hour, c.hour);
    EXPECT_EQ(local.tm_min, 13);
  }
}

TEST(ClockTest, UtcTimeIgnoresTheZone) {
  ASSERT_TRUE(SetEnv("TZ", "UTC+5"));
  std::tm utc{};
  ASSERT_TRUE(UtcTime(1700000000, &utc));  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(utc.tm_year, 123);
  EXPECT_EQ(utc.tm_mon, 10);
  EXPECT_EQ(utc.tm_mday, 14);
  EXPECT_EQ(utc.tm_hour, 22);
  EXPECT_EQ(utc.tm_sec, 20);
}

TEST(ProcessTest, TempDirsAreNewAndPrivate) {
  namespace fs = std::filesystem;
  const std::string a = MakeTempDir("ombrel-platform-test-");
  const std::string b = MakeTempDir("ombrel-platform-test-");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove(a);
  fs::remove(b);
}

TEST(ProcessTest, CpuTimeGrowsWithWork) {
  const int64_t before = ProcessCpuTimeUs();
  volatile uint64_t sink = 0;
  for (uint64_t i = 0; ProcessCpuTimeUs() - before < 2000 && i < 4'000'000'000u; ++i)
    sink = sink + i;
  EXPECT_GE(ProcessCpuTimeUs() - before, 2000);
}

TEST(ProcessTest, ExecutablePathPointsAtThisTest) {
  EXPECT_NE(ExecutableName().find("ombrel_platform_test"), std::string::npos);
  EXPECT_EQ(ExecutablePath(), ExecutableDir() + "/" + ExecutableName());
}

}  // namespace
}  // namespace ombrel::platform

namespace ombrel::platform {
namespace {

TEST(InstanceLockTest, HeldUntilItsOwnerLetsGo) {
  const std::string dir = MakeTempDir("ombrel-lock-");
  const std::string path = dir + "/a.lock";
  {
    InstanceLock first = InstanceLock::Acquire(path);
    EXPECT_TRUE(first.held());
    // A second open of the same file is what a second process does.
    InstanceLock second = InstanceLock::Acquire(path);
    EXPECT_EQ(second.state(), InstanceLock::State::kHeldElsewhere);
    InstanceLock moved = std::move(first);
    EXPECT_EQ(InstanceLock::Acquire(path).state(), InstanceLock::State::kHeldElsewhere);
  }
  EXPECT_TRUE(InstanceLock::Acquire(path).held());
  int error = 0;
  EXPECT_EQ(InstanceLock::Acquire(dir + "/missing/a.lock", &error).state(),
            InstanceLock::State::kFailed);
  EXPECT_EQ(error, ENOENT);
  std::filesystem::remove_all(dir);
}

TEST(RunProgramTest, ReturnsTheExitCodeAndTheOutput) {
  std::string out;
  EXPECT_EQ(RunProgram({"sh", "-c", "echo hi; echo err >&2; exit 3"}, &out), 3);
  EXPECT_EQ(out, "hi\nerr\n");
  EXPECT_EQ(RunProgram({"ombrel-no-such-program-here"}), 127);
}

TEST(FileOpsTest, SwapKeepsTheOldFileAndWritesAreWhole) {
  const std::string dir = MakeTempDir("ombrel-swap-");
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_EQ(WriteFileAtomically(dir + "/prog", "old", 0755), 0);
  ASSERT_EQ(WriteFileAtomically(dir + "/prog.new", "new", 0755), 0);
  ASSERT_EQ(SwapInFile(dir + "/prog.new", dir + "/prog", dir + "/prog.previous"), 0);
  EXPECT_EQ(read(dir + "/prog"), "new");
  EXPECT_EQ(read(dir + "/prog.previous"), "old");
  EXPECT_FALSE(FileExists(dir + "/prog.new"));
  EXPECT_EQ(std::filesystem::status(dir + "/prog").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  // Nothing to swap in: the program stays as it was.
  EXPECT_NE(SwapInFile(dir + "/absent", dir + "/prog", dir + "/prog.previous"), 0);
  EXPECT_EQ(read(dir + "/prog"), "new");
  EXPECT_NE(WriteFileAtomically(dir + "/no/such/folder", "x", 0644), 0);
  std::filesystem::remove_all(dir);
}

TEST(FileOpsTest, CreateOnceNeverReplacesAFile) {
  const std::string dir = MakeTempDir("ombrel-once-");
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_EQ(CreateFileOnce(dir + "/key", "first", 0600), 0);
  EXPECT_EQ(CreateFileOnce(dir + "/key", "second", 0600), EEXIST);
  EXPECT_EQ(read(dir + "/key"), "first");
  EXPECT_EQ(std::filesystem::status(dir + "/key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  // No temporary file is left beside it, whichever way it went.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_NE(CreateFileOnce(dir + "/no/such/folder", "x", 0600), 0);
  std::filesystem::remove_all(dir);
}

TEST(OsRandomTest, FillsEveryByte) {
  // 64 bytes that all stay zero happen once in 2^512 draws.
  unsigned char a[64] = {};
  unsigned char b[64] = {};
  ASSERT_TRUE(ReadOsRandom(a, sizeof a));
  ASSERT_TRUE(ReadOsRandom(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_NE(std::count(std::begin(a), std::end(a), 0), 64);
}

}  // namespace
}  // namespace ombrel::platform
