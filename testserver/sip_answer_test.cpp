/*
 * Tests SipResponder and its helpers on whole datagrams. Requests are written as text (Request in
 * full header names, AgentRequest through the agent's own builder), parsed with SipReader,
 * answered, and the answers parsed back. FixedRandom makes nonces and the tag key follow the call
 * count, and NoRandom makes every draw fail. The cases cover the status per method, copied
 * headers, To tag stability, the UDP size limit, digests bound to a peer and a lifetime, and the
 * bounded nonce table. random_calls is global, and the nonce test resets it before counting.
 */
#include "testserver/sip_answer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel::testserver {
namespace {

namespace vw = protocol::voip;

// Text that yields no message gives a default SipMessage, so an empty answer still parses to
// something the checks can read.
vw::SipMessage Parse(const std::string& text) {
  vw::SipReader r;
  r.Feed(text);
  r.FinishDatagram();
  auto m = r.Next();
  return m ? *m : vw::SipMessage{};
}

// A request in full header names, one blank-line-ended datagram.
std::string Request(const std::string& method, const std::string& extra = "",
                    const std::string& body = "") {
  // The Content-Length always matches the body, extra headers go just before it, and the CSeq
  // repeats the method so IsSipRequest accepts it.
  return method +
         " sip:test@sip.ombrel.test SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1;rport\r\n"
         "From: \"Test\" <sip:test@sip.ombrel.test>;tag=f1\r\n"
         "To: <sip:test@sip.ombrel.test>\r\n"
         "Call-ID: call-1@10.0.0.2\r\n"
         "CSeq: 1 " +
         method +
         "\r\n"
         "Max-Forwards: 70\r\n"
         "Contact: <sip:test@10.0.0.2:5060>\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The agent's own requests.
std::string AgentRequest(const std::string& method, const std::string& auth = "") {
  vw::SipRequestParts p;
  p.method = method;
  p.local_address = "10.1.2.3";
  p.sip_port = 5060;
  p.media_port = 8084;
  p.cseq = 1;
  p.authorization = auth;
  // Only an INVITE carries SDP; every other method goes without a body.
  return vw::BuildSipRequest(p, method == "INVITE" ? vw::SipSdp(p) : "");
}

SipOrigin Tcp() {
  // A request size of 0 does no harm here: TCP answers are never trimmed.
  return SipOrigin{false, "10.0.0.2", "192.0.2.1:5060", 0};
}

SipOrigin Udp(const std::string& request, const std::string& peer = "10.0.0.2:5060") {
  // The answer limit is the request text's own length; the default peer matches the address in
  // Request's Via.
  return SipOrigin{true, peer, "192.0.2.1:5060", request.size()};
}

// Call n of the source fills its buffer with n as repeated 32-bit words.
uint32_t random_calls = 0;
bool FixedRandom(void* out, size_t size) {
  ++random_calls;
  auto* bytes = static_cast<unsigned char*>(out);
  // Byte i is byte (3 - i % 4), counted from the high end, of the call number; for call 2 and 16
  // bytes this is 00 00 00 02 four times.
  for (size_t i = 0; i < size; ++i) bytes[i] = (random_calls >> (8 * (3 - i % 4))) & 0xFF;
  return true;
}

bool NoRandom(void*, size_t) {
  // Every draw fails, so the responder has no tag key and cannot challenge.
  return false;
}

std::vector<std::string> Values(const vw::SipMessage& m, const char* name) {
  std::vector<std::string> out;
  // Collects each value of the header in order.
  for (auto v : m.Headers(name)) out.emplace_back(v);
  return out;
}

TEST(SipAnswer, RequestsAndTheAnswersTheyNeed) {
  // Compact names on the way in; over TCP the answer keeps full names, and the REGISTER's Contact
  // comes back echoed.
  const std::string compact =
      "REGISTER sip:sip.ombrel.test SIP/2.0\r\n"
      "v: SIP/2.0/TCP 10.0.0.2:5060;branch=z9hG4bK7;rport\r\n"
      "f: <sip:test@sip.ombrel.test>;tag=f7\r\n"
      "t: <sip:test@sip.ombrel.test>\r\n"
      "i: compact-1\r\n"
      "CSeq: 3 REGISTER\r\n"
      "m: <sip:test@10.0.0.2:5060>\r\n"
      "k: path\r\n"
      "l: 0\r\n\r\n";
  // The first Via header holds two entries, so ViaEnc must encode proxy-a's alone.
  const std::string vias =
      "OPTIONS sip:sip.ombrel.test SIP/2.0\r\n"
      "Via: SIP/2.0/TCP proxy-a;branch=z9hG4bKa, SIP/2.0/TCP proxy-b;branch=z9hG4bKb\r\n"
      "Via: SIP/2.0/TCP 10.0.0.2;branch=z9hG4bKc\r\n"
      "From: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\nCall-ID: v\r\nCSeq: 1 OPTIONS\r\n\r\n";
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;                        // 0: no answer
    std::vector<std::string> headers;  // "Name: value" each required in the answer
    std::string body;
  };
  // All cases go over TCP, so nothing is trimmed and each answer is complete.
  const Case cases[] = {
      {"options",
       Request("OPTIONS"),
       200,
       {"Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, REGISTER",
        "Contact: <sip:192.0.2.1:5060;transport=tcp>", "CSeq: 1 OPTIONS",
        "Call-ID: call-1@10.0.0.2", "From: \"Test\" <sip:test@sip.ombrel.test>;tag=f1"}},
      {"compact forms",
       compact,
       200,
       {"Via: SIP/2.0/TCP 10.0.0.2:5060;branch=z9hG4bK7;rport",
        "From: <sip:test@sip.ombrel.test>;tag=f7", "Call-ID: compact-1",
        "Contact: <sip:test@10.0.0.2:5060>", "CSeq: 3 REGISTER"}},
      {"every via in order",
       vias,
       200,
       {"Via: SIP/2.0/TCP proxy-a;branch=z9hG4bKa, SIP/2.0/TCP proxy-b;branch=z9hG4bKb",
        "Via: SIP/2.0/TCP 10.0.0.2;branch=z9hG4bKc",
        "ViaEnc: " + vw::Base64Encode("SIP/2.0/TCP proxy-a;branch=z9hG4bKa")}},
      {"invite echoes its body",
       Request("INVITE", "Content-Type: application/sdp\r\n", sdp),
       200,
       {"Content-Type: application/sdp", "Contact: <sip:192.0.2.1:5060;transport=tcp>"},
       sdp},
      {"bye", Request("BYE"), 200, {"CSeq: 1 BYE"}},
      {"ack is never answered", Request("ACK"), 0, {}},
      {"cancel of nothing pending", Request("CANCEL"), 481, {}},
      {"unknown method",
       Request("SUBSCRIBE"),
       405,
       {"Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, REGISTER"}},
      {"an answer", "SIP/2.0 200 OK\r\nVia: x\r\nCSeq: 1 INVITE\r\n\r\n", 0, {}},
      {"http", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, {}},
      {"bytes", "\x16\x03\x01", 0, {}},
      {"no call-id",
       "OPTIONS sip:a SIP/2.0\r\nVia: x\r\nFrom: a\r\nTo: b\r\nCSeq: 1 OPTIONS\r\n\r\n",
       0,
       {}},
      {"cseq of another method",
       "OPTIONS sip:a SIP/2.0\r\nv: x\r\nf: a\r\nt: b\r\ni: c\r\n"
       "CSeq: 1 INVITE\r\n\r\n",
       0,
       {}},
      {"a control byte in a value", Request("OPTIONS", "Subject: a\rInjected: b\r\n"), 0, {}},
      {"other version",
       "OPTIONS sip:a SIP/3.0\r\nv: x\r\nf: a\r\nt: b\r\ni: c\r\n"
       "CSeq: 1 OPTIONS\r\n\r\n",
       0,
       {}},
  };
  // One responder for all cases; without authentication, INVITE, BYE and REGISTER get 200.
  SipResponder responder(false, FixedRandom);
  for (const auto& c : cases) {
    const std::string answer = responder.Answer(Parse(c.request), Tcp(), 0);
    if (c.status == 0) {
      EXPECT_TRUE(answer.empty()) << c.name << ":\n" << answer;
      continue;
    }
    const auto m = Parse(answer);
    ASSERT_EQ(m.status, c.status) << c.name << ":\n" << answer;
    for (const auto& h : c.headers) {
      // The CRLF on both sides makes each expected header match a whole line.
      EXPECT_NE(answer.find("\r\n" + h + "\r\n"), std::string::npos) << c.name << ": " << h;
    }
    // Every final answer names the dialog's far end by a tag.
    EXPECT_FALSE(SipAddressParam(*m.Header("To"), "tag").empty()) << c.name;
    EXPECT_EQ(m.body, c.body) << c.name;
    // The body comes back only where a case expects it, and Content-Length then reads "0".
    EXPECT_EQ(m.Header("Content-Length"), std::to_string(c.body.size())) << c.name;
    // The Vias come back as values equal to the request's, in the same order.
    EXPECT_EQ(Values(m, "Via"), Values(Parse(c.request), "Via")) << c.name;
  }
}

TEST(SipAnswer, ToTagStaysWithTheDialog) {
  SipResponder responder(false, FixedRandom);
  auto tag = [&](const std::string& request) {
    return SipAddressParam(*Parse(responder.Answer(Parse(request), Tcp(), 0)).Header("To"), "tag");
  };
  const std::string first = tag(Request("INVITE"));
  // ToTag keeps the first 12 hex characters of its hash.
  EXPECT_EQ(first.size(), 12u);
  // Request's BYE shares the INVITE's Call-ID and From tag, so the dialog keeps its tag.
  EXPECT_EQ(tag(Request("BYE")), first);
  EXPECT_NE(tag(Request("INVITE", "", "")), "");
  std::string other_call = Request("INVITE");
  // Only the Call-ID changes here, and that alone must change the tag.
  other_call.replace(other_call.find("call-1"), 6, "call-2");
  EXPECT_NE(tag(other_call), first);
  // A tag the request already carries is the dialog's and stays as sent,
  // however it is spaced (the agent writes "; tag = ...").
  const std::string agent = AgentRequest("REGISTER");
  const auto answer = Parse(responder.Answer(Parse(agent), Tcp(), 0));
  EXPECT_EQ(answer.Header("To"), Parse(agent).Header("To"));
  // The agent's own tag, written with blanks around "=", is still found and returned as sent.
  EXPECT_EQ(SipAddressParam(*answer.Header("To"), "tag"), "271158107");
}

// Over UDP nothing goes back larger than what came, until a digest proves
// that the sender receives at its address.
TEST(SipAnswer, UdpAnswersNeverOutgrowAnUnprovenRequest) {
  // Compact names without blanks: even the compact mandatory-only answer is larger than this
  // request, so it gets none.
  const std::string minimal =
      "OPTIONS sip:a SIP/2.0\r\nv:x\r\nf:a\r\nt:b\r\ni:c\r\nCSeq:1 OPTIONS\r\n\r\n";
  struct Case {
    const char* name;
    bool auth;
    std::string request;
    int status;    // 0: no answer
    bool via_enc;  // the Base64 Via the agent's ALG check reads still fits
  };
  // The ViaEnc results follow from the sizes: a challenged REGISTER leaves no room for it, while
  // an INVITE's SDP makes the request large enough.
  const Case cases[] = {
      {"agent register challenged", true, AgentRequest("REGISTER"), 407, false},
      {"agent invite challenged", true, AgentRequest("INVITE"), 407, true},
      {"agent invite without auth", false, AgentRequest("INVITE"), 200, true},
      {"agent bye without auth", false, AgentRequest("BYE"), 200, true},
      {"options", false, Request("OPTIONS"), 200, false},
      {"too small to hold the answer", false, minimal, 0, false},
  };
  for (const auto& c : cases) {
    // A new responder per case, so each one starts with an empty nonce table.
    SipResponder responder(c.auth, FixedRandom);
    const std::string answer = responder.Answer(Parse(c.request), Udp(c.request), 0);
    // Holds for every case, an empty answer included.
    EXPECT_LE(answer.size(), c.request.size()) << c.name;
    EXPECT_EQ(answer.empty() ? 0 : Parse(answer).status, c.status) << c.name << ":\n" << answer;
    if (answer.empty()) continue;
    const auto m = Parse(answer);
    const auto request = Parse(c.request);
    // What a client needs to match the answer survives the trimming.
    EXPECT_EQ(m.Header("Via"), request.Header("Via")) << c.name;
    EXPECT_EQ(m.Header("Call-ID"), request.Header("Call-ID")) << c.name;
    EXPECT_EQ(m.Header("CSeq"), request.Header("CSeq")) << c.name;
    if (c.status == 407) {
      EXPECT_TRUE(m.Header("Proxy-Authenticate")) << c.name;
    }
    ASSERT_EQ(m.Header("ViaEnc").has_value(), c.via_enc) << c.name;
    if (c.via_enc) {
      // Each request here has a single Via entry, so ViaEnc decodes to the whole Via value.
      EXPECT_EQ(vw::Base64Decode(*m.Header("ViaEnc")), std::string(*request.Header("Via")));
    }
  }
  // The same INVITE over TCP keeps all it would say.
  SipResponder responder(false, FixedRandom);
  const std::string invite = AgentRequest("INVITE");
  const auto tcp = Parse(responder.Answer(Parse(invite), Tcp(), 0));
  // Over TCP the body is echoed whatever its size.
  EXPECT_EQ(tcp.body, Parse(invite).body);
  EXPECT_TRUE(tcp.Header("Contact"));
}

TEST(SipAnswer, DigestOverANonceGivenToTheSamePeer) {
  // Authentication is on, so this INVITE is challenged first.
  SipResponder responder(true, FixedRandom);
  const std::string first = AgentRequest("INVITE");
  const auto challenge = Parse(responder.Answer(Parse(first), Udp(first), 0));
  ASSERT_EQ(challenge.status, 407);
  const auto header = challenge.Header("Proxy-Authenticate");
  ASSERT_TRUE(header);
  const auto realm = vw::SipParam(*header, "realm");
  const auto nonce = vw::SipParam(*header, "nonce");
  ASSERT_TRUE(realm && nonce);
  // 16 random bytes: 24 Base64 characters, less the two padding characters.
  EXPECT_EQ(nonce->size(), 22u);  // 128 bits
  const std::string uri = vw::SipRequestUri(5060);
  // The digest the agent would send, over INVITE and the server's request URI.
  const std::string right = vw::SipAuthorizationLine(true, *realm, *nonce, "INVITE", uri);
  struct Case {
    const char* name;
    std::string auth;
    std::string peer;
    int64_t now_ms;
    int status;
  };
  // Each wrong field, another peer or an age one millisecond past the lifetime gets a fresh 407
  // challenge instead of 200.
  const Case cases[] = {
      {"right digest", right, "10.0.0.2:5060", 1000, 200},
      {"from another port", right, "10.0.0.2:5061", 1000, 407},
      {"from another address", right, "10.0.0.9:5060", 1000, 407},
      {"other method hashed", vw::SipAuthorizationLine(true, *realm, *nonce, "BYE", uri),
       "10.0.0.2:5060", 1000, 407},
      {"unknown nonce", vw::SipAuthorizationLine(true, *realm, "abc", "INVITE", uri),
       "10.0.0.2:5060", 1000, 407},
      {"other realm", vw::SipAuthorizationLine(true, "x", *nonce, "INVITE", uri), "10.0.0.2:5060",
       1000, 407},
      {"no fields", "Proxy-Authorization: Digest", "10.0.0.2:5060", 1000, 407},
      {"after the nonce's lifetime", right, "10.0.0.2:5060", SipResponder::kNonceLifetimeMs + 1,
       407},
  };
  // In this order: the lifetime case ends the nonce.
  for (const auto& c : cases) {
    const std::string request = AgentRequest("INVITE", c.auth);
    // The peer and the time vary per case, and the request carries each case's authorization line.
    const std::string answer = responder.Answer(Parse(request), Udp(request, c.peer), c.now_ms);
    const auto m = Parse(answer);
    EXPECT_EQ(m.status, c.status) << c.name;
    // CSeq stays in every answer, trimmed or not.
    EXPECT_EQ(m.Header("CSeq"), "1 INVITE") << c.name;
    // A proven peer gets everything, the SDP echo included.
    if (c.status == 200) {
      EXPECT_EQ(m.body, Parse(request).body) << c.name;
    }
  }
}

TEST(SipAnswer, NoncesComeFromTheRandomSourceAndStayBounded) {
  // Restarts the count, so the constructor's key draw is call 1 and the first nonce is call 2.
  random_calls = 0;
  SipResponder responder(true, FixedRandom);  // call 1: the To tags' key
  const std::string request = AgentRequest("REGISTER");
  const auto first = Parse(responder.Answer(Parse(request), Udp(request), 0));
  const std::string nonce = *vw::SipParam(*first.Header("Proxy-Authenticate"), "nonce");
  std::string call_two;
  for (int i = 0; i < 4; ++i) call_two += std::string("\0\0\0\2", 4);
  // Adds back the padding stripped from the nonce, then decodes to call 2's bytes.
  EXPECT_EQ(vw::Base64Decode(nonce + "=="), call_two);
  // The same peer is challenged with the same nonce while it lives.
  const auto again = Parse(responder.Answer(Parse(request), Udp(request), 10));
  // At 10 ms the same peer gets the same nonce, with no new draw.
  EXPECT_EQ(vw::SipParam(*again.Header("Proxy-Authenticate"), "nonce"), nonce);

  // Without the source there is no challenge, and no answer.
  SipResponder blind(true, NoRandom);
  // With authentication required and no random source, a REGISTER gets no answer at all.
  EXPECT_TRUE(blind.Answer(Parse(request), Udp(request), 0).empty());
  SipResponder open(false, NoRandom);
  // Without authentication nothing needs a random draw, so an empty tag key still gives a 200.
  EXPECT_EQ(Parse(open.Answer(Parse(request), Udp(request), 0)).status, 200);

  // A full table gives up its oldest nonce, not the newest.
  for (size_t i = 1; i <= SipResponder::kMaxNonces; ++i) {
    // Each new port is a new peer and gets its own nonce, so the table passes kMaxNonces and
    // Expire drops the oldest: the first nonce.
    responder.Answer(Parse(request), Udp(request, "10.9.0.1:" + std::to_string(i)), 20);
  }
  // The table is back at its bound after each eviction.
  EXPECT_EQ(responder.nonces(), SipResponder::kMaxNonces);
  const std::string uri = vw::SipRequestUri(5060);
  const std::string with_old =
      AgentRequest("REGISTER", vw::SipAuthorizationLine(true, "ombrel", nonce, "REGISTER", uri));
  // The evicted nonce is unknown, so even a correct digest within the lifetime gets 407.
  EXPECT_EQ(Parse(responder.Answer(Parse(with_old), Udp(with_old), 30)).status, 407);
}

}  // namespace
}  // namespace ombrel::testserver
