/*
 * Tests the VoIP wire helpers by encoding messages, parsing them back, and then feeding truncated,
 * mistyped or foreign bytes that each parser must refuse. Session, cookie, refusal, data and page
 * messages are built with the Encode and Write helpers and read back with the matching Parse
 * functions. STUN answers are assembled by hand around the attributes under test. The SIP tests
 * cover the MD5 and Base64 codecs, the digest and parameter helpers, and the request builder, and
 * they feed SipReader whole input, input split at every byte, oversized input and input cut off at
 * a datagram's end.
 */
#include "protocol/voip_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::protocol::voip {
namespace {

TEST(VoipWire, SessionMessagesRoundTripAndRejectShortOrForeign) {
  const SessionId id{0x01020304, 0xA0B0C0D0};
  const auto start = Encode(StartSend{id, 500, 10, 160});
  EXPECT_EQ(ParseStartSend(start), (StartSend{id, 500, 10, 160}));
  const auto receive = Encode(StartReceive{id, 160, 10, 50, 7});
  EXPECT_EQ(ParseStartReceive(receive), (StartReceive{id, 160, 10, 50, 7}));
  // Every truncation of a fixed-size message fails, and the wrong type too.
  for (size_t n = 0; n < start.size(); ++n) {
    // std::span(...).first(n) keeps the first n bytes, so n running from 0 to size-1 covers every
    // short prefix, the empty one included.
    EXPECT_FALSE(ParseStartSend(std::span(start).first(n))) << n;
  }
  for (size_t n = 0; n < receive.size(); ++n) {
    EXPECT_FALSE(ParseStartReceive(std::span(receive).first(n))) << n;
  }
  // A StartReceive message, though valid as itself, must not be read as a StartSend.
  EXPECT_FALSE(ParseStartSend(receive));
  // These leading bytes pin the start of each message's layout, so a change to the encoding fails
  // here even when the round trips still agree.
  EXPECT_EQ(start[0], 0);
  EXPECT_EQ(start[1], 1);
  EXPECT_EQ(receive[0], 0x10);
  EXPECT_EQ(receive[1], 0x01);
}

TEST(VoipWire, CookiesAndRefusalsRoundTripAndRejectShortOrForeign) {
  const SessionId id{5, 6};
  const Cookie cookie{1, 2, 3, 4, 5, 6, 7, 8};
  const auto request = EncodePageRequest(id, 3);
  // WithCookie appends the cookie after the request, so a reader that stops at kPageRequestSize
  // never sees it.
  const auto with = WithCookie(request, cookie);
  ASSERT_EQ(with.size(), kPageRequestSize + kCookieSize);
  EXPECT_EQ(ParsePageRequest(with)->page, 3u);  // a server without cookies reads it as before
  EXPECT_EQ(CookieOf(with, kPageRequestSize), cookie);
  // CookieOf needs the full kCookieSize bytes at the given offset: no cookie, a cookie one byte
  // short, or an offset beyond the data all give nothing.
  EXPECT_FALSE(CookieOf(request, kPageRequestSize));
  EXPECT_FALSE(CookieOf(std::span(with).first(with.size() - 1), kPageRequestSize));
  EXPECT_FALSE(CookieOf(request, kPageRequestSize + 100));
  const auto sent = EncodeCookie(id, cookie);
  const auto refused = EncodeRefused(id, kRefusedAddressBudget);
  EXPECT_EQ(ParseCookie(sent), cookie);
  EXPECT_EQ(ParseRefused(refused), kRefusedAddressBudget);
  for (size_t n = 0; n < sent.size(); ++n) EXPECT_FALSE(ParseCookie(std::span(sent).first(n))) << n;
  for (size_t n = 0; n < refused.size(); ++n) {
    EXPECT_FALSE(ParseRefused(std::span(refused).first(n))) << n;
  }
  EXPECT_FALSE(ParseCookie(with));
  // Each reply type is checked against the others, so a cookie message is not a refusal and a
  // request carrying a cookie is not a cookie message.
  EXPECT_FALSE(ParseRefused(sent));
  // Neither is larger than the smallest request it answers.
  EXPECT_LE(sent.size(), kStartReceiveSize);
  EXPECT_LE(refused.size(), kPageRequestSize);
}

TEST(VoipWire, DataPacketsCarryNumbersAndSendTimes) {
  const SessionId id{7, 8};
  std::vector<uint8_t> up(kUpDataHeader + 5, 0xEE);
  // The buffer holds the header plus 5 payload bytes preset to 0xEE; 0xFFFFFFFE checks that the
  // number survives near the top of the unsigned 32-bit range.
  WriteUpData(up, id, 0xFFFFFFFE);
  auto u = ParseUpData(up);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->id, id);
  EXPECT_EQ(u->number, 0xFFFFFFFEu);
  EXPECT_FALSE(ParseUpData(std::span(up).first(kUpDataHeader - 1)));

  // A down packet exactly one header long is enough to parse; no payload is needed.
  std::vector<uint8_t> down(kDownDataHeader);
  WriteDownData(down, id, 1234, 42);
  auto d = ParseDownData(down);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->send_ms, 1234);
  EXPECT_EQ(d->number, 42u);
  EXPECT_FALSE(ParseDownData(std::span(down).first(kDownDataHeader - 1)));
}

TEST(VoipWire, PagesStopAtTheEndMarkerAndCountWords) {
  const SessionId id{1, 2};
  struct Case {
    std::vector<int32_t> words;
    std::vector<int32_t> values;
    size_t word_count;
  };
  // Values stop before the first kPageEnd, but words counts the marker too: {5, kPageEnd, 9} gives
  // values {5} and 2 words, {kPageEnd} gives no values and 1 word, and an empty page gives 0.
  const Case cases[] = {
      {{}, {}, 0},
      {{kPageEnd}, {}, 1},
      {{5, -1, 7}, {5, -1, 7}, 3},
      {{5, kPageEnd, 9}, {5}, 2},
  };
  for (const auto& c : cases) {
    const auto bytes = EncodePage(id, 3, c.words);
    auto page = ParsePage(bytes);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->number, 3u);
    EXPECT_EQ(page->values, c.values);
    EXPECT_EQ(page->words, c.word_count);
  }
  // A trailing partial word is not a value.
  auto bytes = EncodePage(id, 0, std::vector<int32_t>{1});
  // The single extra byte is less than a 4-byte word, so the page still holds one value.
  bytes.push_back(0);
  EXPECT_EQ(ParsePage(bytes)->values.size(), 1u);
  // Never more than one datagram's worth.
  std::vector<int32_t> many(kValuesPerPage + 10, 1);
  // More than kValuesPerPage values are given, yet the encoded page must still fit in
  // kMaxPacketSize.
  EXPECT_LE(EncodePage(id, 0, many).size(), kMaxPacketSize);
}

TEST(VoipWire, PacketSizeIsClamped) {
  // Requests are kept between 18 and 1468 bytes: 2000 comes down to the top, zero and negative
  // sizes rise to the bottom, and 160 passes unchanged.
  EXPECT_EQ(ClampPacketSize(2000), 1468u);
  EXPECT_EQ(ClampPacketSize(0), 18u);
  EXPECT_EQ(ClampPacketSize(-5), 18u);
  EXPECT_EQ(ClampPacketSize(160), 160u);
}

// --- STUN ------------------------------------------------------------------

const StunTransactionId kTxn = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Builds a binding success: type bytes 0x01 0x01, the attribute length big-endian in bytes 2 and
// 3, the magic cookie 0x2112A442, the 12 bytes of kTxn, then the attributes; 12 attribute bytes
// give length bytes 0 and 12.
std::vector<uint8_t> Answer(std::vector<uint8_t> attributes) {
  std::vector<uint8_t> out = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  out.insert(out.end(), kTxn.begin(), kTxn.end());
  out[2] = static_cast<uint8_t>(attributes.size() >> 8);
  out[3] = static_cast<uint8_t>(attributes.size());
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

TEST(VoipStun, RequestHasCookieAndTransactionId) {
  const auto r = EncodeBindingRequest(kTxn);
  EXPECT_EQ(ParseBindingRequest(r), kTxn);
  EXPECT_EQ(r[4], 0x21);
  // Byte 4 opens the magic cookie, and byte 19 is the last of the 12 transaction bytes that start
  // at offset 8.
  EXPECT_EQ(r[19], 12);
}

TEST(VoipStun, AnswersAreReadByTheirAttributes) {
  // 192.0.2.1:54321; XOR form: port ^ 0x2112, address ^ cookie.
  const std::vector<uint8_t> mapped = {0, 1, 0, 8, 0, 1, 0xD4, 0x31, 192, 0, 2, 1};
  const std::vector<uint8_t> xored = {0,    0x20, 0,          8,    0,    1,
                                      0xF5, 0x23, 192 ^ 0x21, 0x12, 0xA6, 0x43};
  const std::vector<uint8_t> xored_other = {
      0, 0x20, 0, 8, 0, 1, 0xF5, 0x23, 198 ^ 0x21, 51 ^ 0x12, 100 ^ 0xA4, 1 ^ 0x42};
  // An unknown attribute of 5 bytes padded to 8 before the address.
  std::vector<uint8_t> padded = {0x80, 0x22, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  // To reach the address, the parser must round the 5-byte length up to the next multiple of four.
  padded.insert(padded.end(), xored.begin(), xored.end());
  const uint32_t kAddr = 0xC0000201;
  struct Case {
    const char* name;
    std::vector<uint8_t> attributes;
    bool ok;
    uint32_t address;
    bool xor_mapped;
  };
  std::vector<uint8_t> both = mapped;
  both.insert(both.end(), xored_other.begin(), xored_other.end());
  // The failure cases are an answer holding only an unknown attribute, an attribute that declares
  // 12 bytes where only 8 follow, and an address of family 2.
  const Case cases[] = {
      {"mapped only", mapped, true, kAddr, false},
      {"xor only", xored, true, kAddr, true},
      {"xor wins", both, true, 0xC6336401, true},
      {"padding walked", padded, true, kAddr, true},
      {"no address", {0x80, 0x22, 0, 4, 'a', 'b', 'c', 'd'}, false, 0, false},
      {"attribute past the end", {0, 1, 0, 12, 0, 1, 0, 1, 1, 2, 3, 4}, false, 0, false},
      {"ipv6 family", {0, 1, 0, 8, 0, 2, 0, 1, 1, 2, 3, 4}, false, 0, false},
  };
  for (const auto& c : cases) {
    auto m = ParseBindingSuccess(Answer(c.attributes), kTxn);
    // Refused cases skip the field checks; every accepted case expects port 54321.
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(m->address, c.address) << c.name;
    EXPECT_EQ(m->port, 54321) << c.name;
    EXPECT_EQ(m->xor_mapped, c.xor_mapped) << c.name;
  }
}

TEST(VoipStun, ForeignOrMalformedAnswersAreRefused) {
  const auto good = EncodeBindingSuccess(kTxn, 0x7F000001, 3478, true);
  ASSERT_TRUE(ParseBindingSuccess(good, kTxn));
  StunTransactionId other = kTxn;
  // Flipping one bit of the last transaction byte makes an otherwise valid answer foreign.
  other[11] ^= 1;
  EXPECT_FALSE(ParseBindingSuccess(good, other));
  auto bad_type = good;
  bad_type[1] = 0x11;  // error response
  EXPECT_FALSE(ParseBindingSuccess(bad_type, kTxn));
  auto bad_cookie = good;
  // Byte 7 is the last byte of the magic cookie.
  bad_cookie[7] ^= 1;
  EXPECT_FALSE(ParseBindingSuccess(bad_cookie, kTxn));
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(ParseBindingSuccess(std::span(good).first(n), kTxn)) << n;
  }
  // An answer encoded with the last flag false still yields its address and port.
  const auto xor_only = EncodeBindingSuccess(kTxn, 0x0A000001, 40000, false);
  auto m = ParseBindingSuccess(xor_only, kTxn);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->address, 0x0A000001u);
  EXPECT_EQ(m->port, 40000);
}

// --- SIP -------------------------------------------------------------------

TEST(VoipSip, CodecsMatchTheirStandardVectors) {
  // The 80-digit input is longer than one 64-byte MD5 block, so hashing across blocks is covered
  // as well.
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(
      Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
      "57edf4a22be3c955ac49da2e2107b67a");
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // Decoding refuses a length that is not a multiple of four, padding before the end, and a space.
  EXPECT_FALSE(Base64Decode("Zm8"));
  EXPECT_FALSE(Base64Decode("Z=8="));
  EXPECT_FALSE(Base64Decode("Zm 8"));
}

TEST(VoipSip, DigestFollowsRfc2617) {
  // RFC 2617 section 3.5 without qop: HA1 and HA2 enter as lower-case hex.
  const std::string ha1 = Md5Hex("Mufasa:testrealm@host.com:Circle Of Life");
  const std::string ha2 = Md5Hex("GET:/dir/index.html");
  // The digest response is the MD5 of HA1, the nonce and HA2 joined by colons.
  EXPECT_EQ(SipDigestResponse("Mufasa", "testrealm@host.com", "Circle Of Life",
                              "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html"),
            Md5Hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2));
  // SipParam is given what follows the header name's colon; the built line carries no cnonce.
  const std::string line = SipAuthorizationLine(true, "r", "n1", "REGISTER", "sip:x");
  EXPECT_EQ(SipParam(line.substr(line.find(':') + 1), "nonce"), "n1");
  EXPECT_EQ(SipParam(line.substr(line.find(':') + 1), "uri"), "sip:x");
  EXPECT_EQ(line.find("cnonce"), std::string::npos);
}

TEST(VoipSip, ParamsAreFoundByWholeName) {
  // "cnonce" comes before "nonce", so a search matching the tail of a name would return "no"; bare
  // tokens and empty quoted values are read as well.
  const std::string v = R"(Digest realm="a b", cnonce="no", nonce=xyz, opaque="")";
  EXPECT_EQ(SipParam(v, "realm"), "a b");
  EXPECT_EQ(SipParam(v, "nonce"), "xyz");
  EXPECT_EQ(SipParam(v, "opaque"), "");
  EXPECT_FALSE(SipParam(v, "qop"));
  // An unclosed quote gives nothing rather than the rest of the line.
  EXPECT_FALSE(SipParam(R"(Digest realm="open)", "realm"));
}

TEST(VoipSip, RequestCarriesViaContactAndBody) {
  SipRequestParts p;
  p.method = "INVITE";
  p.udp = false;
  p.local_address = "10.0.0.2";
  p.local_port = 40000;
  p.sip_port = 5060;
  p.media_port = 5004;
  p.cseq = 3;
  const std::string sdp = SipSdp(p);
  // With udp false, Via names TCP and Contact carries transport=tcp, both on sip_port 5060. The
  // SDP connection line uses local_port 40000 and the media line uses media_port 5004.
  const std::string r = BuildSipRequest(p, sdp);
  EXPECT_EQ(r.rfind("INVITE sip:test@sip.ombrel.test:5060 SIP/2.0\r\n", 0), 0u);
  EXPECT_NE(r.find("\r\nVia: SIP/2.0/TCP 10.0.0.2:5060;branch=a6gZ5zZ1230168298;rport\r\n"),
            std::string::npos);
  EXPECT_NE(r.find("\r\nCSeq: 3 INVITE\r\n"), std::string::npos);
  EXPECT_NE(r.find("Contact:<sip:test@10.0.0.2:5060;transport=tcp>"), std::string::npos);
  EXPECT_NE(sdp.find("c=IN IP4 10.0.0.2:40000\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("m=audio 5004 RTP/AVP 0 101\r\n"), std::string::npos);
  // Content-Length must equal the SDP byte count, and the body must follow the blank line
  // directly.
  EXPECT_NE(r.find("Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp),
            std::string::npos);

  // The built request reads back through SipReader with the same method and body.
  SipReader reader;
  reader.Feed(r);
  auto m = reader.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method, "INVITE");
  EXPECT_EQ(m->body, sdp);
}

// Three answers back to back: the second has quoted parameters, and the third has a lower-case
// content-length whose 5 bytes "hello" end the stream, plus a ViaEnc header distinct from Via.
const std::string kAnswers =
    "SIP/2.0 100 Trying\r\nVia: SIP/2.0/TCP 1.2.3.4:5060\r\nContent-Length: 0\r\n\r\n"
    "SIP/2.0 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nContent-Length: 0\r\n\r\n"
    "SIP/2.0 200 OK\r\nViaEnc: abc\r\ncontent-length: 5\r\n\r\nhello";

TEST(VoipSip, StreamedAnswersSplitAtEveryByte) {
  // Each cut from 0 to the full size uses a fresh reader, so every split point is tried, including
  // ones inside a CRLF.
  for (size_t cut = 0; cut <= kAnswers.size(); ++cut) {
    SipReader reader;
    reader.Feed(std::string_view(kAnswers).substr(0, cut));
    reader.Feed(std::string_view(kAnswers).substr(cut));
    std::vector<SipMessage> got;
    while (auto m = reader.Next()) got.push_back(*m);
    ASSERT_EQ(got.size(), 3u) << cut;
    EXPECT_EQ(got[0].status, 100);
    // Header lookup ignores the letter case of the name.
    EXPECT_EQ(got[0].Header("via"), "SIP/2.0/TCP 1.2.3.4:5060");
    EXPECT_EQ(got[1].status, 407);
    EXPECT_EQ(SipParam(*got[1].Header("Proxy-Authenticate"), "nonce"), "n");
    EXPECT_EQ(got[2].status, 200);
    EXPECT_EQ(got[2].body, "hello");
  }
}

TEST(VoipSip, ReaderBoundsWhatItKeeps) {
  SipReader reader;
  // The 5000-byte X line, the 100 extra headers and the 100000-byte body exceed the reader's
  // limits. The message comes back truncated and bounded, and the whole declared body is skipped,
  // so the 481 after it is read as the next message.
  std::string huge = "SIP/2.0 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n";
  for (int i = 0; i < 100; ++i) huge += "H" + std::to_string(i) + ": v\r\n";
  huge += "Content-Length: 100000\r\n\r\n" + std::string(100000, 'b');
  huge += "SIP/2.0 481 Gone\r\n\r\n";
  reader.Feed(huge);
  auto m = reader.Next();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->truncated);
  EXPECT_LE(m->headers.size(), kSipMaxHeaders);
  EXPECT_LE(m->Header("X")->size(), kSipMaxLine);
  EXPECT_EQ(m->body.size(), kSipMaxBody);
  auto next = reader.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 481);
}

TEST(VoipSip, DatagramWithoutEmptyLineOrFullBodyStillCounts) {
  SipReader reader;
  reader.Feed("SIP/2.0 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  // Content-Length 10 with only 3 body bytes stays pending until FinishDatagram ends the datagram;
  // the short body is then kept as it is.
  EXPECT_FALSE(reader.Next());
  reader.FinishDatagram();
  auto m = reader.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "abc");
  // This message lacks even the line end after its last header, yet finishing the datagram still
  // yields the status and the Via value.
  reader.Feed("SIP/2.0 180 Ringing\r\nVia: x");
  reader.FinishDatagram();
  m = reader.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 180);
  EXPECT_EQ(m->Header("Via"), "x");
}

TEST(VoipSip, CompactNamesAndFoldedLinesReadAsFullHeaders) {
  SipReader reader;
  // v, i, f, T, m, c and l are compact names, and T shows they are read in either case. The line
  // starting with a space continues Via with its leading space kept, and l: 3 takes "abc" as the
  // body, leaving "INVITE" for a later message.
  reader.Feed(
      "INVITE sip:a SIP/2.0\r\nv: SIP/2.0/UDP a;branch=z9hG4bK1\r\n ;rport\r\ni: c1\r\n"
      "f: <sip:a@b>;tag=1\r\nT: <sip:b@b>\r\nm: <sip:a@h>\r\nc: application/sdp\r\n"
      "call-id: c2\r\nl: 3\r\n\r\nabcINVITE");
  const auto m = reader.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Header("Via"), "SIP/2.0/UDP a;branch=z9hG4bK1 ;rport");
  const std::vector<std::string_view> ids = {"c1", "c2"};
  // i and call-id both become Call-ID, so Headers returns both values in order.
  EXPECT_EQ(m->Headers("Call-ID"), ids);
  EXPECT_EQ(m->Header("From"), "<sip:a@b>;tag=1");
  EXPECT_EQ(m->Header("To"), "<sip:b@b>");
  EXPECT_EQ(m->Header("Contact"), "<sip:a@h>");
  EXPECT_EQ(m->Header("Content-Type"), "application/sdp");
  EXPECT_EQ(m->body, "abc");
  // Names are kept in their full form.
  EXPECT_EQ(m->headers.front().first, "Via");
  EXPECT_EQ(m->headers[1].first, "Call-ID");
  // Names without a compact form, including unknown single letters, pass through unchanged.
  EXPECT_EQ(SipHeaderName("X-Other"), "X-Other");
  EXPECT_EQ(SipHeaderName("q"), "q");
}

}  // namespace
}  // namespace ombrel::protocol::voip
