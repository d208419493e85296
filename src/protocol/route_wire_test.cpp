#include "protocol/route_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::protocol::route {
namespace {

constexpr uint16_t kOurId = 0x1234;

std::vector<uint8_t> Echo(uint16_t id, uint16_t seq) {
  std::vector<uint8_t> out(kEchoSize);
  BuildEchoRequest(out.data(), id, seq, 0xA1B2C3D4);
  return out;
}

std::vector<uint8_t> IpHeader(uint8_t tos, uint8_t protocol, size_t options = 0) {
  std::vector<uint8_t> ip(20 + options, 0);
  ip[0] = static_cast<uint8_t>(0x40 | ((20 + options) / 4));
  ip[1] = tos;
  ip[8] = 1;
  ip[9] = protocol;
  return ip;
}

// A reply as a raw socket sees it: outer IP header, then the ICMP message.
std::vector<uint8_t> Raw(std::vector<uint8_t> icmp, size_t options = 0) {
  std::vector<uint8_t> out = IpHeader(0, 1, options);
  out.insert(out.end(), icmp.begin(), icmp.end());
  return out;
}

std::vector<uint8_t> EchoReply(uint16_t id, uint16_t seq) {
  std::vector<uint8_t> icmp = Echo(id, seq);
  icmp[0] = kIcmpEchoReply;
  return icmp;
}

// An ICMP error quoting an IP header (with tos) and the first bytes of a probe.
std::vector<uint8_t> Error(uint8_t type, const std::vector<uint8_t>& probe, uint8_t tos,
                           size_t quoted_probe_bytes = 8, uint8_t protocol = 1,
                           size_t quoted_options = 0) {
  std::vector<uint8_t> icmp = {type, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> quoted = IpHeader(tos, protocol, quoted_options);
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  icmp.insert(icmp.end(), probe.begin(),
              probe.begin() + static_cast<long>(std::min(quoted_probe_bytes, probe.size())));
  return icmp;
}

TEST(RouteWire, EchoRequestChecksumVerifiesAndFieldsAreLittleEndian) {
  const std::vector<uint8_t> echo = Echo(0x0102, 0x0304);
  EXPECT_EQ(echo[0], 8);
  EXPECT_EQ(echo[4], 0x02);
  EXPECT_EQ(echo[5], 0x01);
  EXPECT_EQ(echo[6], 0x04);
  EXPECT_EQ(echo[7], 0x03);
  EXPECT_EQ(std::string(echo.begin() + 12, echo.end()), "Quillon Ping Test");
  // A message with its checksum in place sums to zero.
  uint8_t check[2];
  InternetChecksum(echo.data(), echo.size(), check);
  EXPECT_EQ(check[0], 0);
  EXPECT_EQ(check[1], 0);
}

TEST(RouteWire, ChecksumOfOddLengthAddsLastByteAlone) {
  // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2; plus a lone 0x01.
  const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x01};
  uint8_t out[2];
  InternetChecksum(data, 8, out);
  EXPECT_EQ((out[0] << 8) | out[1], 0xFFFF - 0xddf2);
  InternetChecksum(data, 9, out);
  EXPECT_EQ((out[0] << 8) | out[1], 0xFFFF - 0xdef2);
}

TEST(RouteWire, AnswerMatcher) {
  const std::vector<uint8_t> ours = Echo(kOurId, 77);
  const std::vector<uint8_t> foreign = Echo(0x9999, 77);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool ip_header;
    bool matched;
    uint8_t type;
    int dsf;
  };
  std::vector<uint8_t> udp_probe = ours;
  const Case cases[] = {
      {"echo reply, ours", Raw(EchoReply(kOurId, 77)), true, true, 0, -1},
      {"echo reply, other program", Raw(EchoReply(0x9999, 77)), true, false, 0, -1},
      {"echo reply with IP options", Raw(EchoReply(kOurId, 77), 8), true, true, 0, -1},
      {"our own echo request looped back", Raw(ours), true, false, 0, -1},
      {"time exceeded quoting ours", Raw(Error(11, ours, 0xB8)), true, true, 11, 0xB8},
      {"unreachable quoting ours", Raw(Error(3, ours, 0x20)), true, true, 3, 0x20},
      {"time exceeded quoting options", Raw(Error(11, ours, 4, 8, 1, 12)), true, true, 11, 4},
      {"time exceeded quoting another id", Raw(Error(11, foreign, 0)), true, false, 0, -1},
      {"time exceeded quoting a UDP probe", Raw(Error(11, udp_probe, 0, 8, 17)), true, false, 0,
       -1},
      {"quote cut before the sequence", Raw(Error(11, ours, 0, 7)), true, false, 0, -1},
      {"echo reply, datagram socket", EchoReply(kOurId, 77), false, true, 0, -1},
      {"error, datagram socket", Error(11, ours, 0x10), false, true, 11, 0x10},
      {"too short for ICMP", std::vector<uint8_t>(27, 0x45), true, false, 0, -1},
      {"header length below 20",
       {0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       true,
       false,
       0,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = ParseIcmpAnswer(c.datagram.data(), c.datagram.size(), c.ip_header, kOurId);
    ASSERT_EQ(answer.has_value(), c.matched);
    if (!c.matched) continue;
    EXPECT_EQ(answer->type, c.type);
    EXPECT_EQ(answer->sequence, 77);
    EXPECT_EQ(answer->dsf, c.dsf);
  }
}

TEST(RouteWire, AnswerMatcherNeverReadsPastAnyCut) {
  const std::vector<std::vector<uint8_t>> datagrams = {Raw(EchoReply(kOurId, 5)),
                                                       Raw(Error(11, Echo(kOurId, 5), 0)),
                                                       Raw(Error(3, Echo(kOurId, 5), 0, 8, 1, 40))};
  for (const auto& whole : datagrams) {
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      // A copy of exactly the cut length, so the sanitizers see any over-read.
      const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
      const auto answer = ParseIcmpAnswer(part.data(), part.size(), true, kOurId);
      if (answer) {
        EXPECT_EQ(answer->sequence, 5) << cut;
      }
    }
  }
}

TEST(RouteWire, QuotedEchoOfTheErrorQueue) {
  const std::vector<uint8_t> ours = Echo(1, 4242);
  EXPECT_EQ(QuotedEchoSequence(ours.data(), ours.size()), 4242);
  EXPECT_EQ(QuotedEchoSequence(ours.data(), 7), std::nullopt);
  const std::vector<uint8_t> reply = EchoReply(1, 4242);
  EXPECT_EQ(QuotedEchoSequence(reply.data(), reply.size()), std::nullopt);
}

TEST(RouteWire, SequencesOfAllHopsAreDistinct) {
  EXPECT_EQ(PingSequence(kMaxTtl, kMaxPingsPerHop, kMaxPingsPerHop - 1),
            (kMaxTtl + 1) * kMaxPingsPerHop - 1);
  EXPECT_EQ(PingSequence(3, 4, 2), 14);
}

TEST(RouteWire, LookupLines) {
  using K = LookupLine::Kind;
  using F = LookupLine::Field;
  struct Case {
    std::string_view line;
    K kind;
    std::string_view address;
    F field;
    std::string_view value;
  };
  const Case cases[] = {
      {"10.0.0.1,name=r1.lab", K::kAddress, "10.0.0.1", F::kName, "r1.lab"},
      {"10.0.0.1,nwho=Lab Net", K::kAddress, "10.0.0.1", F::kOwner, "Lab Net"},
      {"10.0.0.1,geo=Paris;France", K::kAddress, "10.0.0.1", F::kGeo, "Paris;France"},
      {"10.0.0.1,geo=-unknown", K::kAddress, "10.0.0.1", F::kNone, ""},
      // The keys are searched in a fixed order anywhere in the line.
      {"10.0.0.1,name=x geo=y", K::kAddress, "10.0.0.1", F::kGeo, "y"},
      {"10.0.0.1", K::kAddress, "10.0.0.1", F::kNone, ""},
      {"eof", K::kEof, "", F::kNone, ""},
      {"EOF=1", K::kEof, "", F::kNone, ""},
      {"HTTP/1.1 200 OK", K::kOther, "", F::kNone, ""},
      {"Content-Length: 5", K::kOther, "", F::kNone, ""},
      {"", K::kOther, "", F::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    const LookupLine got = ParseLookupLine(c.line);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.address, c.address);
    EXPECT_EQ(got.field, c.field);
    EXPECT_EQ(got.value, c.value);
  }
  EXPECT_EQ(ParseLookupLine("1.2.3.4,name=" + std::string(5000, 'a')).value.size(), kMaxHopText);
}

TEST(RouteWire, LookupAnswerWrittenByServerReadsBack) {
  const std::string block = FormatLookupAnswer("10.1.2.3", "r=1\nx", "Owner", "Lyon;FR");
  std::vector<LookupLine> lines;
  LineSplitter splitter(kMaxLookupLine);
  splitter.Feed(block, [&](std::string_view l) { lines.push_back(ParseLookupLine(l)); });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].field, LookupLine::Field::kName);
  EXPECT_EQ(lines[0].value, "r 1 x");
  EXPECT_EQ(lines[1].value, "Owner");
  EXPECT_EQ(lines[2].value, "Lyon;FR");
  EXPECT_EQ(FormatLookupAnswer("1.1.1.1", "", "", ""), "");
}

TEST(RouteWire, LineSplitterDropsCarriageReturnsAndOverlongLines) {
  std::vector<std::string> lines;
  LineSplitter splitter(8);
  splitter.Feed("ab\r\ncd", [&](std::string_view l) { lines.emplace_back(l); });
  splitter.Feed("ef\n123456789\nok\n", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cdef", "ok"}));
}

TEST(RouteWire, LookupRequestHeadHasItsFixedLength) {
  EXPECT_EQ(kLookupRequestHead.size(), 54u);
}

TEST(RouteWire, TracePath) {
  TraceRequest r{"10.9.8.7", "ts.example", 7, 8000, 4, 6000, 0};
  EXPECT_EQ(FormatTracePath(r).value(),
            "/spindra/plugin/route/applet/trace?proto=2&url=10.9.8.7&dh=ts.example&pph=7&pt=8000"
            "&nh=0&nhr=4&ppn=4&nt=6000&al=true&omni=false&tspec=-3");
  r.test_id = 12;
  EXPECT_NE(FormatTracePath(r)->find("&tspec=12"), std::string::npos);
  // A host name that would overflow the request buffer is refused, not cut.
  r.dh = std::string(990, 'h');
  EXPECT_EQ(FormatTracePath(r), std::nullopt);
}

TEST(RouteWire, UnscramblerKnownStep) {
  // The first clear byte: the start state's low 16 bits 0x9E37 >> 11 = 0x13.
  StreamKey key;
  EXPECT_EQ(key.Unscramble(0x13 ^ 'A', 0x00), 'A');
  const uint64_t w = 'A';
  const uint64_t s = 0x4C1A9E37;
  EXPECT_EQ(key.state, ((w << 8) + s * 0x6D2F83B5ULL + 0x1B5C7A93ULL) ^ (s >> 19));
}

std::vector<std::string> ReadStream(const std::string& bytes, bool binary,
                                    const std::vector<size_t>& cuts) {
  TraceStreamReader reader;
  std::vector<std::string> lines;
  size_t from = 0;
  auto take = [&](std::string_view l) { lines.emplace_back(l); };
  for (size_t cut : cuts) {
    reader.Feed(std::string_view(bytes).substr(from, cut - from), binary, take);
    from = cut;
  }
  reader.Feed(std::string_view(bytes).substr(from), binary, take);
  return lines;
}

TEST(RouteWire, TraceStreamReadsTheSameHoweverItIsCut) {
  const std::string clear =
      "dnstime=3\r\npercent=40\nlocations=a\nroute=10.0.0.9,host,10.0.0.1,2,"
      "1;10.0.0.2;1;1;2;-1;0;-;-;-;0,2;10.0.0.9;3;2;4;-1;25;n;o;l;8,\neof=1\n";
  const std::vector<std::string> want = {
      "dnstime=3", "percent=40", "locations=a",
      "route=10.0.0.9,host,10.0.0.1,2,1;10.0.0.2;1;1;2;-1;0;-;-;-;0,2;10.0.0.9;3;2;4;-1;25;n;o;"
      "l;8,",
      "eof=1"};
  const std::string scrambled = ScrambleStream(clear);
  ASSERT_EQ(scrambled.size(), clear.size() * 2);
  for (bool binary : {false, true}) {
    const std::string& bytes = binary ? scrambled : clear;
    EXPECT_EQ(ReadStream(bytes, binary, {}), want);
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      ASSERT_EQ(ReadStream(bytes, binary, {cut}), want) << "binary " << binary << " cut " << cut;
    }
  }
  // Byte by byte: every odd piece carries its byte into the next.
  std::vector<size_t> every;
  for (size_t i = 1; i < scrambled.size(); ++i) every.push_back(i);
  EXPECT_EQ(ReadStream(scrambled, true, every), want);
}

TEST(RouteWire, StreamLineClassification) {
  using K = StreamLine::Kind;
  struct Case {
    std::string_view line;
    K kind;
    int number;
  };
  const Case cases[] = {{"EOF=", K::kEof, 0},
                        {"DnsTime=12", K::kDnsTime, 12},
                        {"percent=250", K::kPercent, 100},
                        {"percent=-3", K::kPercent, 0},
                        {"dnstime=99999999999", K::kDnsTime, 3'600'000},
                        {"Locations=x", K::kLocations, 0},
                        {"route=", K::kRoute, 0},
                        {"router=", K::kOther, 0},
                        {"", K::kOther, 0}};
  for (const Case& c : cases) {
    const StreamLine got = ClassifyStreamLine(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.number, c.number) << c.line;
  }
}

TEST(RouteWire, RouteLineRoundTripsAndBoundsItsFields) {
  RouteLine line;
  line.destination = 0x0A000009;
  line.entered_name = "host,with;separators";
  line.source = 0;
  line.hop_count = 3;
  line.hops.push_back({1, 0x0A000001, 2, 1, 3, 0, "r1", "", "", 0});
  line.hops.push_back({999, 0, -1, -1, -1, 100, "", "", "", -1});
  line.hops.push_back({1000, 0x0A000009, 5, 4, 6, 12, "dst", "Owner", "Lyon;FR", 184});
  const std::string text = FormatRouteLine(line);
  EXPECT_EQ(text.rfind("route=10.0.0.9,host with separators,-,3,1;10.0.0.1;2;1;3;-1;0;r1;-;-;0,"
                       "999;...;",
                       0),
            0u)
      << text;
  const StreamLine classified = ClassifyStreamLine(text);
  ASSERT_EQ(classified.kind, StreamLine::Kind::kRoute);
  const RouteLine back = ParseRouteLine(classified.rest);
  EXPECT_EQ(back.destination, line.destination);
  EXPECT_EQ(back.source, 0u);
  EXPECT_EQ(back.hop_count, 3);
  ASSERT_EQ(back.hops.size(), 3u);
  EXPECT_EQ(back.hops[0].address, 0x0A000001u);
  EXPECT_EQ(back.hops[0].name, "r1");
  EXPECT_EQ(back.hops[0].owner, "");
  EXPECT_EQ(back.hops[1].number, 999);
  EXPECT_EQ(back.hops[1].address, 0u);
  EXPECT_EQ(back.hops[2].location, "Lyon FR");
  EXPECT_EQ(back.hops[2].loss_percent, 12);
  EXPECT_EQ(back.hops[2].dsf, 184);

  // Hop entries beyond the bound are not taken; wild numbers are clamped.
  std::string many = "10.0.0.9,x,10.0.0.1,5,";
  for (int i = 0; i < 1000; ++i) many += "1;1.1.1.1;99999999999;1;1;-1;900;a;b;c;9999,";
  const RouteLine bounded = ParseRouteLine(many);
  EXPECT_EQ(bounded.source, 0x0A000001u);
  EXPECT_EQ(bounded.hops.size(), kMaxStreamHops);
  EXPECT_EQ(bounded.hops[0].avg_ms, 3'600'000);
  EXPECT_EQ(bounded.hops[0].loss_percent, 100);
  EXPECT_EQ(bounded.hops[0].dsf, 255);
}

TEST(RouteWire, DottedAddresses) {
  EXPECT_EQ(ParseDotted("10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(DottedAddress(0xC0A80101), "192.168.1.1");
  for (std::string_view bad :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4x", "1..2.3", "...", "0001.1.1.1"})
    EXPECT_EQ(ParseDotted(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace ombrel::protocol::route
