#include "protocol/speed_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::protocol::speed {
namespace {

using Status = TestLengthCommand::Status;

TEST(SpeedProtocolTest, TestLengthCommand) {
  EXPECT_EQ(FormatTestLength(8000), "**TESTLENGTH=8000**");
  struct Case {
    std::string input;
    Status status;
    int ms;
    size_t consumed;
  };
  const std::vector<Case> cases = {
      {"**TESTLENGTH=8000**", Status::kOk, 8000, 19},
      {"**TESTLENGTH=8000**garbage after", Status::kOk, 8000, 19},
      {"**TESTLENGTH=0**", Status::kOk, 0, 16},
      {"", Status::kNeedMore, 0, 0},
      {"**TEST", Status::kNeedMore, 0, 0},
      {"**TESTLENGTH=", Status::kNeedMore, 0, 0},
      {"**TESTLENGTH=80", Status::kNeedMore, 0, 0},
      {"**TESTLENGTH=80*", Status::kNeedMore, 0, 0},
      {"**STOP**", Status::kBad, 0, 0},
      {"GET / HTTP/1.1\r\n", Status::kBad, 0, 0},
      {"**TESTLENGTH=**", Status::kBad, 0, 0},
      {"**TESTLENGTH=-5**", Status::kBad, 0, 0},
      {"**TESTLENGTH=12x**", Status::kBad, 0, 0},
      {"**TESTLENGTH=99999999999**", Status::kBad, 0, 0},
      {"**TESTLENGTH=2147483647**", Status::kOk, 2147483647, 25},
      {"**TESTLENGTH=2147483648**", Status::kBad, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const TestLengthCommand r = ParseTestLengthCommand(c.input);
    EXPECT_EQ(r.status, c.status);
    if (c.status == Status::kOk) {
      EXPECT_EQ(r.test_length_ms, c.ms);
      EXPECT_EQ(r.consumed, c.consumed);
    }
  }
}

// Feeds `stream` to a matcher in pieces of `piece` bytes; returns the offset
// just past the first match in the whole stream, or npos.
size_t MatchInPieces(std::string_view pattern, std::string_view stream, size_t piece) {
  StreamMatcher m(pattern);
  for (size_t off = 0; off < stream.size(); off += piece) {
    const size_t n = std::min(piece, stream.size() - off);
    const size_t end = m.Feed(stream.data() + off, n);
    if (end != std::string_view::npos) return off + end;
  }
  return std::string_view::npos;
}

TEST(SpeedProtocolTest, StreamMatcherFindsPatternAcrossPieces) {
  const std::string marker(kMetricsMarker);
  struct Case {
    const char* name;
    std::string stream;
    size_t end;
  };
  const std::vector<Case> cases = {
      {"marker alone", marker, 8},
      {"after data", "abcdef" + marker + "tcpmtu=1500", 14},
      // A broken partial match whose breaking byte starts the real marker.
      {"restart on first byte", std::string("\x01\x02\x03", 3) + marker, 11},
      {"partial only", marker.substr(0, 7) + "x", std::string_view::npos},
      {"no marker", std::string(100, 'z'), std::string_view::npos},
  };
  for (const Case& c : cases) {
    for (size_t piece : {1u, 3u, 7u, 100u}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      EXPECT_EQ(MatchInPieces(kMetricsMarker, c.stream, piece), c.end);
    }
  }
  EXPECT_EQ(MatchInPieces(kStopCommand, "xx***STOP**yy", 2), 11u);
}

TEST(SpeedProtocolTest, UploadReportRoundTripInAnyPieces) {
  const std::vector<UploadSample> samples = {{0, 1500}, {1, 65536}, {7999, 0xFFFFFFFFu}};
  const std::string wire = EncodeUploadReport(samples);
  ASSERT_EQ(wire.size(), 4u + 3 * 8);
  EXPECT_EQ(wire.substr(0, 4), std::string("\0\0\0\3", 4));
  for (size_t piece : {1u, 3u, 5u, 100u}) {
    SCOPED_TRACE(piece);
    UploadReportDecoder d;
    std::string tail = wire + "tcpmtu=1500&eof=";  // what follows is not taken
    size_t off = 0;
    while (d.status() == UploadReportDecoder::Status::kNeedMore && off < tail.size()) {
      const size_t want = std::min(piece, d.BytesWanted());
      ASSERT_GT(want, 0u);
      off += d.Feed(tail.data() + off, want);
    }
    EXPECT_EQ(d.status(), UploadReportDecoder::Status::kComplete);
    EXPECT_EQ(off, wire.size());
    EXPECT_EQ(d.samples(), samples);
    EXPECT_EQ(d.BytesWanted(), 0u);
  }
}

TEST(SpeedProtocolTest, UploadReportCountsFromTheWireAreNotTrusted) {
  struct Case {
    uint32_t count;
    UploadReportDecoder::Status status;
  };
  // 2,000,000 has bits above the low 20 set; 1,048,575 is the largest accepted.
  const std::vector<Case> cases = {
      {2'000'000, UploadReportDecoder::Status::kRejected},
      {0xFFFFFFFFu, UploadReportDecoder::Status::kRejected},
      {0x00100000u, UploadReportDecoder::Status::kRejected},
      {0x000FFFFFu, UploadReportDecoder::Status::kNeedMore},
      {0, UploadReportDecoder::Status::kComplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::string wire;
    AppendBigEndian32(&wire, c.count);
    UploadReportDecoder d;
    EXPECT_EQ(d.Feed(wire.data(), wire.size()), 4u);
    EXPECT_EQ(d.status(), c.status);
    // Nothing is reserved for a count that has not arrived.
    EXPECT_EQ(d.samples().capacity(), 0u);
    if (c.status != UploadReportDecoder::Status::kNeedMore) {
      EXPECT_EQ(d.BytesWanted(), 0u);
      EXPECT_EQ(d.Feed("more", 4), 0u);
    }
  }
}

AcmMetrics ParseMetrics(std::string_view text, size_t piece = 1000, size_t* used = nullptr) {
  AcmMetrics m;
  KeyValueParser p;
  size_t total = 0;
  for (size_t off = 0; off < text.size() && !p.done(); off += piece) {
    total += p.FeedMetrics(text.data() + off, std::min(piece, text.size() - off), &m);
  }
  if (used) *used = total;
  return m;
}

TEST(SpeedProtocolTest, MetricsRoundTrip) {
  AcmMetrics m;
  m.mtu = 1500;
  for (size_t i = 0; i < m.send.size(); ++i) m.send[i] = static_cast<uint32_t>(i + 1);
  for (size_t i = 0; i < m.receive.size(); ++i) m.receive[i] = static_cast<uint32_t>(100 + i);
  m.ethernet[5] = 7;
  m.download_detail = {3, {0, 5, 9}, {1500, 3000, 42}};
  m.upload_detail = {1, {-2}, {7}};
  const std::string text = WriteMetrics(m);
  EXPECT_EQ(text.substr(0, 12), "tcpmtu=1500&");
  EXPECT_EQ(text.substr(text.size() - 5), "&eof=");
  for (size_t piece : {1u, 2u, 13u, 4096u}) {
    SCOPED_TRACE(piece);
    size_t used = 0;
    EXPECT_EQ(ParseMetrics(text + "trailing=1&", piece, &used), m);
    EXPECT_EQ(used, text.size());
  }
}

TEST(SpeedProtocolTest, MetricsParserRules) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t mtu;
    uint32_t first_send;  // tcptxrtxtmo
    std::vector<int32_t> detail_ms;
  };
  const std::vector<Case> cases = {
      {"keys ignore case", "TCPMTU=1400&TcpTxRtxTmo=3&eof=", 1400, 3, {}},
      {"first mtu wins", "tcpmtu=1400&tcpmtu=9000&eof=", 1400, 0, {}},
      {"mtu of 40 or less ignored", "tcpmtu=40&tcpmtu=576&eof=", 576, 0, {}},
      {"unknown keys skipped", "foo=1&tcptxrtxtmo=9&eof=", 0, 9, {}},
      {"unparsable value reads 0", "tcptxrtxtmo=abc&eof=", 0, 0, {}},
      {"negative counter reads 0", "tcptxrtxtmo=-4&eof=", 0, 0, {}},
      {"huge counter clipped", "tcptxrtxtmo=99999999999999&eof=", 0, 0xFFFFFFFFu, {}},
      {"value without key end", "tcptxrtxtmo&tcpmtu=1500&eof=", 1500, 0, {}},
      {"overlong key restarts", std::string(40, 'k') + "tcpmtu=1500&eof=", 0, 0, {}},
      {"overlong value restarts",
       "tcptxrtxtmo=" + std::string(60, '1') + "&tcpmtu=1500&eof=",
       1500,
       0,
       {}},
      {"list within room", "detail.xsz=2&detail.xms=4,5,6&eof=", 0, 0, {4, 5}},
      {"list without size dropped", "detail.xms=4,5&eof=", 0, 0, {}},
      {"stops at eof", "eof=&tcpmtu=1500&", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AcmMetrics m = ParseMetrics(c.text);
    EXPECT_EQ(m.mtu, c.mtu);
    EXPECT_EQ(m.send[0], c.first_send);
    EXPECT_EQ(m.download_detail.ms, c.detail_ms);
  }
}

TEST(SpeedProtocolTest, DetailSizeFromTheWireIsClipped) {
  const AcmMetrics m = ParseMetrics("detail.xsz=4000000000&detail.uxsz=-1&eof=");
  EXPECT_EQ(m.download_detail.size, kMaxPacketDetail);
  EXPECT_EQ(m.download_detail.ms.capacity(), 0u);
  EXPECT_EQ(m.upload_detail.size, 0u);
}

TEST(SpeedProtocolTest, HttpUploadReportRoundTrip) {
  const std::vector<UploadSample> samples = {{0, 100}, {3, 200}, {7999, 300}};
  AcmMetrics metrics;
  metrics.mtu = 1500;
  metrics.receive[0] = 4;
  const std::string body = WriteHttpUploadReport(samples, metrics);
  EXPECT_EQ(body.substr(0, 6), "len=3\n");
  for (size_t piece : {1u, 5u, 4096u}) {
    SCOPED_TRACE(piece);
    AcmMetrics got;
    HttpUploadReportParser p(&got);
    std::vector<UploadSample> seen;
    for (size_t off = 0; off < body.size(); off += piece) {
      p.Feed(body.data() + off, std::min(piece, body.size() - off),
             [&](UploadSample s) { seen.push_back(s); });
    }
    EXPECT_TRUE(p.complete());
    EXPECT_TRUE(p.metrics_done());
    EXPECT_EQ(seen, samples);
    EXPECT_EQ(got, metrics);
  }
}

TEST(SpeedProtocolTest, HttpUploadReportReaderRules) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<UploadSample> samples;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"crlf lines, count in any case", "LEN=2\r\n1,10\r\n2,20\r\n", {{1, 10}, {2, 20}}, true},
      {"lines before the count ignored", "hello\n5,5\nlen=1\n1,1\n", {{1, 1}}, true},
      {"no more than announced", "len=1\n1,1\n2,2\n", {{1, 1}}, true},
      {"overlong line dropped", "len=1\n" + std::string(39, '1') + ",1\n3,3\n", {{3, 3}}, true},
      {"38 characters kept", "len=1\n" + std::string(35, '0') + "1,1\n", {{1, 1}}, true},
      {"lines without a pair skipped", "len=1\nabc\n4,4\n", {{4, 4}}, true},
      {"short report", "len=3\n1,1\n", {{1, 1}}, false},
      {"no count", "1,1\n", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcmMetrics got;
    HttpUploadReportParser p(&got);
    std::vector<UploadSample> seen;
    p.Feed(c.body.data(), c.body.size(), [&](UploadSample s) { seen.push_back(s); });
    EXPECT_EQ(seen, c.samples);
    EXPECT_EQ(p.complete(), c.complete);
  }
}

TEST(SpeedProtocolTest, HttpPaths) {
  EXPECT_EQ(FormatUploadPath("ab12", 8000),
            "/spindra/llplugin/speed/uploadtest?uploadid=ab12&to=8000");
  EXPECT_EQ(FormatGetUploadPath("ab12"), "/spindra/plugin/speed/getupload?uploadid=ab12");
}

}  // namespace
}  // namespace ombrel::protocol::speed
