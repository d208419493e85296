#include "protocol/latency_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::protocol::latency {
namespace {

TEST(LatencyWireTest, TcpProbeLines) {
  EXPECT_EQ(FormatTcpProbe(0), "p0\n");
  EXPECT_EQ(FormatTcpProbe(4294967295u), "p4294967295\n");
  const struct {
    std::string_view line;
    std::optional<uint32_t> sequence;
  } cases[] = {
      {"p0", 0u},
      {"p17", 17u},
      {"p4294967295", 4294967295u},
      {"p4294967296", std::nullopt},   // beyond 32 bits
      {"p99999999999", std::nullopt},  // longer than a line may be
      {"p", std::nullopt},
      {"", std::nullopt},
      {"q1", std::nullopt},
      {"p1 ", std::nullopt},
      {"p-1", std::nullopt},
      {"GET / HTTP/1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(ParseTcpProbe(c.line), c.sequence);
  }
}

TEST(LatencyWireTest, LineReaderJoinsPiecesAndFailsForGoodOnAnythingElse) {
  LineReader reader;
  std::vector<uint32_t> seen;
  auto collect = [&](uint32_t s) { seen.push_back(s); };
  EXPECT_TRUE(reader.Feed("p1\np2", collect));
  EXPECT_EQ(reader.pending(), 2u);
  EXPECT_TRUE(reader.Feed("3\np4\n", collect));
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 23, 4}));

  const struct {
    const char* what;
    std::string stream;
  } bad[] = {
      {"not a probe", "p1\nhello\np2\n"},
      {"a line without end", std::string(64, '1')},
      {"a carriage return", "p1\r\n"},
      {"an empty line", "\n"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    LineReader r;
    std::vector<uint32_t> got;
    EXPECT_FALSE(r.Feed(c.stream, [&](uint32_t s) { got.push_back(s); }));
    EXPECT_TRUE(r.failed());
    // Nothing after the fault counts, even a good line.
    EXPECT_FALSE(r.Feed("p9\n", [&](uint32_t s) { got.push_back(s); }));
    EXPECT_LE(got.size(), 1u);
  }
}

TEST(LatencyWireTest, EchoHead) {
  EXPECT_TRUE(EchoHeadAccepted(kEchoHead));
  EXPECT_TRUE(EchoHeadAccepted("HTTP/1.0 200 OK\r\n\r\n"));
  EXPECT_FALSE(EchoHeadAccepted("HTTP/1.1 404 Not Found\r\n\r\n"));
  EXPECT_FALSE(EchoHeadAccepted("HTTP/1.1 2000\r\n\r\n"));
  EXPECT_FALSE(EchoHeadAccepted("ICY 200 OK\r\n\r\n"));
  EXPECT_FALSE(EchoHeadAccepted("HTTP/1.1 20"));
}

TEST(LatencyWireTest, UdpAnswersAreTheRequestWithItsMarkerChangedAndNeverLonger) {
  const Probe probe{0x01020304, 0x1122334455667788};
  const auto request = EncodeRequest(probe);
  EXPECT_EQ(ParseRequest(request), probe);
  EXPECT_EQ(ParseAnswer(request), std::nullopt);
  const std::vector<uint8_t> answer = AnswerTo(request);
  ASSERT_EQ(answer.size(), request.size());
  EXPECT_EQ(ParseAnswer(answer), probe);

  auto sized = [&](size_t n) {
    std::vector<uint8_t> d(request.begin(), request.end());
    d.resize(n, 0xEE);
    return d;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> datagram;
    size_t answer_size;
  } cases[] = {
      {"the smallest probe", sized(kProbeSize), kProbeSize},
      {"padded", sized(40), 40},
      {"the largest probe", sized(kMaxProbeSize), kMaxProbeSize},
      {"one byte short", sized(kProbeSize - 1), 0},
      {"one byte too long", sized(kMaxProbeSize + 1), 0},
      {"empty", {}, 0},
      // An answer sent back at the echo (a forged source naming another
      // echo) is not answered: no loop between two servers.
      {"an answer", answer, 0},
      {"another marker", {'X', 'L', 'Q', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& reply : {AnswerTo(c.datagram), RefusalOf(c.datagram)}) {
      EXPECT_EQ(reply.size(), c.answer_size);
      EXPECT_LE(reply.size(), c.datagram.size());
      if (!reply.empty()) {
        EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), c.datagram.begin() + 4));
      }
    }
  }
  // A refusal tells which probe it refuses, and is no answer.
  const std::vector<uint8_t> refusal = RefusalOf(request);
  EXPECT_EQ(ParseRefusal(refusal), probe);
  EXPECT_EQ(ParseAnswer(refusal), std::nullopt);
  EXPECT_TRUE(AnswerTo(refusal).empty());
}

}  // namespace
}  // namespace ombrel::protocol::latency
