#include "engine/core/engine_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/core/handle.h"
#include "platform/process.h"

namespace ombrel::engine {
namespace {

// Distinct, position-revealing text: chunk i is filled with one letter.
std::string Chunk(size_t i, size_t size) {
  return std::string(size, static_cast<char>('a' + i % 26));
}

class EngineLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EndThreadLog();
    SetConsoleEcho(0);
    ASSERT_EQ(SetEngineLogSize(32000), 0);
  }
  void TearDown() override { EndThreadLog(); }
};

TEST_F(EngineLogTest, FullLogKeepsFirstThreeQuartersAndMarksTheBreak) {
  for (size_t chunk : {1u, 100u, 1000u, 3000u}) {
    SCOPED_TRACE(chunk);
    ASSERT_EQ(SetEngineLogSize(32000), 0);
    std::string fed;
    for (size_t i = 0; fed.size() < 40000; ++i) {
      std::string text = Chunk(i, chunk);
      LogText(text);
      fed += text;
    }
    std::string raw = EngineLogRawForTest();
    ASSERT_GE(raw.size(), 24000 + kLogBreakMarker.size());
    EXPECT_EQ(raw.substr(0, 24000), fed.substr(0, 24000));
    EXPECT_EQ(raw.substr(24000, kLogBreakMarker.size()), kLogBreakMarker);
    EXPECT_LT(EngineLogWriteOffsetForTest(), 32000 - 3);
    // What follows the marker is the most recent text, unbroken.
    std::string after = raw.substr(24000 + kLogBreakMarker.size());
    EXPECT_EQ(fed.substr(fed.size() - after.size()), after);
  }
}

TEST_F(EngineLogTest, TextThatCannotFitIsDroppedWithoutOverrun) {
  ASSERT_EQ(SetEngineLogSize(1000), 0);
  LogText("head\n");
  EXPECT_EQ(LogText(std::string(2000, 'x')), 0);
  // A formatted text far longer than the reserve for formatted writes.
  EXPECT_EQ(LogPrintf("%s", std::string(900, 'y').c_str()), 0);
  EXPECT_LE(EngineLogWriteOffsetForTest(), 1000 - 3);
  std::string raw = EngineLogRawForTest();
  EXPECT_EQ(raw.substr(0, 5), "head\n");
  EXPECT_EQ(raw.find('x'), std::string::npos);
  EXPECT_EQ(raw.find('y'), std::string::npos);
  // The log still takes text afterwards.
  EXPECT_EQ(LogText("tail"), 4);
  EXPECT_NE(EngineLogRawForTest().find("tail"), std::string::npos);
}

TEST_F(EngineLogTest, OneLongTextDoesNotStarveLaterFormattedLines) {
  ASSERT_EQ(SetEngineLogSize(10000), 0);
  LogText(std::string(6000, 'r'));  // e.g. a long server reply
  for (int i = 0; i < 100; ++i) EXPECT_EQ(LogPrintf("formatted line %04d\n", i), 20) << i;
  std::string raw = EngineLogRawForTest();
  EXPECT_EQ(raw.find(kLogBreakMarker), std::string::npos);
  EXPECT_NE(raw.find("formatted line 0000\n"), std::string::npos);
  EXPECT_NE(raw.find("formatted line 0099\n"), std::string::npos);
}

TEST_F(EngineLogTest, ResetWritesHeaderAndGetReturnsIt) {
  ASSERT_EQ(ResetEngineLog("Audit title"), 0);
  std::string text;
  ASSERT_EQ(GetEngineLog(&text), 0);
  EXPECT_EQ(text.rfind("\nAudit title\nQLN", 0), 0u) << text;
  EXPECT_NE(text.find(" run time is 0 days, 0 hours, "), std::string::npos) << text;
  EXPECT_NE(text.find("\nAPI version is V3.0.0.40\n"), std::string::npos) << text;
}

TEST_F(EngineLogTest, InitWritesVersionLineAndTitle) {
  ASSERT_EQ(InitEngineLog(0, "Title\n"), 0);
  std::string text;
  ASSERT_EQ(GetEngineLog(&text), 0);
  EXPECT_EQ(text.rfind("Quillon API version=3.0.0.40 (Feb 28 2025)\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n\nTitle\n"), std::string::npos) << text;
}

TEST_F(EngineLogTest, ReadersStopAtTheFrozenEnd) {
  ASSERT_EQ(ResetEngineLog("T"), 0);
  LogText("before the report\n");
  FreezeEngineLog();
  LogText("after the freeze\n");
  std::string whole;
  char piece[20];
  for (int pos = 0;;) {
    int n = ReadEngineLog(pos, piece, sizeof(piece));
    if (n <= 0) break;
    whole.append(piece, static_cast<size_t>(n));
    pos += n;
  }
  EXPECT_NE(whole.find("before the report\n"), std::string::npos);
  EXPECT_EQ(whole.find("after the freeze"), std::string::npos);
  EXPECT_EQ(ReadEngineLog(-1, piece, 20), 0);
}

TEST_F(EngineLogTest, CaptureReadersStopAtTheFrozenEndToo) {
  ASSERT_EQ(ResetEngineLog("T"), 0);
  StartThreadLogCapture();
  LogText("\nSending report to server\n");
  FreezeEngineLog();
  // Counting pass, then the posting logs, then the sending pass.
  auto read_all = [] {
    std::string whole;
    char piece[20];
    for (int pos = 0, n; (n = ReadEngineLog(pos, piece, sizeof(piece))) > 0; pos += n) {
      whole.append(piece, static_cast<size_t>(n));
    }
    return whole;
  };
  std::string counted = read_all();
  LogText("Connecting to the server\n");
  EXPECT_EQ(read_all(), counted);
  EXPECT_EQ(counted, "\nSending report to server\n");
}

TEST_F(EngineLogTest, EmptyLogReadsAsNoData) {
  ASSERT_EQ(ResetEngineLog("T"), 0);
  StartThreadLogCapture();  // the start moves to the end: nothing since
  std::string text = "stale";
  EXPECT_EQ(GetEngineLog(&text), kErrNoData);
  EXPECT_TRUE(text.empty());
}

TEST_F(EngineLogTest, WrapBelowAReaderStartKeepsTheReaderOnTheLog) {
  ASSERT_EQ(SetEngineLogSize(1000), 0);
  LogText(std::string(800, 'o'));
  StartThreadLogCapture();  // start at 800, above the wrap point of 750
  EndThreadLog();
  LogText(std::string(210, 'n'));  // wraps (197 bytes left), fits after the marker
  std::string text;
  ASSERT_EQ(GetEngineLog(&text), 0);
  EXPECT_EQ(text, std::string(kLogBreakMarker) + std::string(210, 'n'));
}

TEST_F(EngineLogTest, CaptureCollectsOwnAndStartedThreadsOnly) {
  ASSERT_EQ(ResetEngineLog("T"), 0);
  StartThreadLogCapture();
  LogText("mine\n");
  std::atomic<int32_t> busy{0};
  ASSERT_EQ(StartThread(
                [&busy] {
                  LogText("child\n");
                  busy.store(0);
                },
                1, &busy),
            1);
  std::thread stranger([] { LogText("stranger\n"); });
  stranger.join();
  EXPECT_EQ(CurrentCaptureText(), "mine\nchild\n");

  // Reading through the capture ignores the shared log's other writers.
  char buf[64] = {};
  int n = ReadEngineLog(0, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "mine\nchild\n");
  EXPECT_EQ(ReadEngineLog(5, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "chi");

  // Reading the log freezes the capture, and gives this run's text alone: a
  // test running for another page at the same time is no part of its audit.
  std::string text;
  ASSERT_EQ(GetEngineLog(&text), 0);
  EXPECT_EQ(text, "mine\nchild\n");
  LogText("late\n");
  EXPECT_EQ(CurrentCaptureText(), "mine\nchild\n");

  EndThreadLog();
  EXPECT_EQ(CurrentCaptureText(), "");
}

TEST_F(EngineLogTest, ErrorCodeLineAndEcho) {
  ASSERT_EQ(ResetEngineLog("T"), 0);
  platform::SetLastOsError(13);
  LogErrorCode("cannot create socket");
  LogErrorCode("Failed to bind", 98);
  testing::internal::CaptureStdout();
  SetConsoleEcho(1);
  LogText("echoed\n");
  SetConsoleEcho(0);
  LogText("quiet\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "echoed\n");
  std::string text;
  ASSERT_EQ(GetEngineLog(&text), 0);
  EXPECT_NE(text.find("cannot create socket: Error 13\nFailed to bind: Error 98\n"),
            std::string::npos);
}

TEST_F(EngineLogTest, ConcurrentWritersKeepLinesWhole) {
  ASSERT_EQ(SetEngineLogSize(200000), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) LogPrintf("thread %d line %03d\n", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::string raw = EngineLogRawForTest();
  size_t lines = 0;
  for (size_t pos = 0; pos < raw.size();) {
    size_t eol = raw.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    std::string line = raw.substr(pos, eol - pos);
    ASSERT_EQ(line.size(), std::string("thread 0 line 000").size()) << line;
    ++lines;
    pos = eol + 1;
  }
  EXPECT_EQ(lines, 2000u);
}

}  // namespace
}  // namespace ombrel::engine
