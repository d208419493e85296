/*
 * Checks the SIP pieces the client relies on: how a sent Via is compared with the server's echo,
 * how the ALG verdict is formed from two flags, and how SipExchange moves on each parsed answer.
 * The exchange stays waiting on 100, resends with a raised CSeq and a digest after a 407, finishes
 * on 200, and fails after too many challenges or on 481; it also records whether any echo showed a
 * rewrite. Parts, Parse and Echo build the requests, the messages and the forged server echoes the
 * cases feed in.
 */
#include "engine/voip/voip_sip.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrel::engine::voip {
namespace {

namespace vw = protocol::voip;

// A Via as the client sends it, with its branch and a bare rport. Every echo below is judged
// against it.
const std::string kSent = "SIP/2.0/UDP 10.0.0.2:5060;branch=a6gZ5zZ1230168298;rport";

// Changes a compliant server may make (case, an rport value, an added received, blanks) must not
// count as a rewrite. A changed address or port, or a dropped branch, must count.
TEST(VoipAlg, ViaComparisonIgnoresWhatCompliantServersAdd) {
  struct Case {
    const char* name;
    std::string echoed;
    bool rewritten;
  };
  const Case cases[] = {
      {"exact", kSent, false},
      {"case only", "sip/2.0/udp 10.0.0.2:5060;BRANCH=a6gZ5zZ1230168298;rport", false},
      {"rport and received added",
       "SIP/2.0/UDP 10.0.0.2:5060;branch=a6gZ5zZ1230168298;rport=40000;received=192.0.2.7", false},
      {"blanks around separators", "SIP/2.0/UDP 10.0.0.2:5060 ; branch=a6gZ5zZ1230168298; rport",
       false},
      {"address rewritten", "SIP/2.0/UDP 192.0.2.7:5060;branch=a6gZ5zZ1230168298;rport", true},
      {"port rewritten", "SIP/2.0/UDP 10.0.0.2:1024;branch=a6gZ5zZ1230168298;rport", true},
      {"branch lost", "SIP/2.0/UDP 10.0.0.2:5060;rport", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ViaRewritten(kSent, c.echoed), c.rewritten) << c.name;
  // The verdict needs an answer: the shown pairs give 1 for a rewrite with an answer, 0 for an
  // answer without one, and -1 for neither.
  EXPECT_EQ(AlgVerdict(true, true), 1);
  EXPECT_EQ(AlgVerdict(false, true), 0);
  EXPECT_EQ(AlgVerdict(false, false), -1);  // no answer: no verdict
}

vw::SipRequestParts Parts(const char* method) {
  vw::SipRequestParts p;
  p.method = method;
  p.local_address = "10.0.0.2";
  p.local_port = 40000;
  p.sip_port = 5060;
  p.media_port = 8084;
  p.cseq = 0;
  return p;
}

// Feeds the text as one whole datagram. Next() is dereferenced, so the text must hold a complete
// message.
vw::SipMessage Parse(const std::string& text) {
  vw::SipReader r;
  r.Feed(text);
  r.FinishDatagram();
  return *r.Next();
}

// Echoes the Via both plainly and base64-encoded as ViaEnc. The Content-Length follows the body,
// so Parse gets a complete message.
std::string Echo(int status, const std::string& via, const std::string& extra = "",
                 const std::string& body = "") {
  return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + via +
         "\r\nViaEnc: " + vw::Base64Encode(via) + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// After the 407, the resent request carries CSeq 1 and a Proxy-Authorization whose response
// matches a digest recomputed from the challenge's realm and nonce and the uri the header names.
TEST(VoipSipExchange, ChallengeThenSuccessRaisesCSeqAndSendsTheDigest) {
  SipExchange x(Parts("REGISTER"), false);
  EXPECT_NE(x.request().find("CSeq: 0 REGISTER"), std::string::npos);
  EXPECT_EQ(x.OnAnswer(Parse(Echo(100, kSent))), SipExchange::Outcome::kWaiting);
  EXPECT_EQ(x.OnAnswer(Parse(
                Echo(407, kSent, "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n"))),
            SipExchange::Outcome::kResend);
  EXPECT_NE(x.request().find("CSeq: 1 REGISTER"), std::string::npos);
  const auto sent = Parse(x.request());
  const auto auth = sent.Header("Proxy-Authorization");
  ASSERT_TRUE(auth);
  EXPECT_EQ(vw::SipParam(*auth, "nonce"), "n1");
  EXPECT_EQ(vw::SipParam(*auth, "response"),
            vw::SipDigestResponse("test", "r", "marigold", "n1", "REGISTER",
                                  *vw::SipParam(*auth, "uri")));
  EXPECT_EQ(x.OnAnswer(Parse(Echo(200, kSent))), SipExchange::Outcome::kDone);
  EXPECT_FALSE(x.rewrite_seen());
}

// Each of the first kMaxChallenges challenges gives a resend and one more fails. A 481 fails at
// once.
TEST(VoipSipExchange, ChallengesAreBounded) {
  SipExchange x(Parts("BYE"), false);
  const auto challenge =
      Parse(Echo(407, kSent, "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"));
  for (int i = 0; i < SipExchange::kMaxChallenges; ++i) {
    EXPECT_EQ(x.OnAnswer(challenge), SipExchange::Outcome::kResend);
  }
  EXPECT_EQ(x.OnAnswer(challenge), SipExchange::Outcome::kFailed);
  SipExchange gone(Parts("BYE"), false);
  EXPECT_EQ(gone.OnAnswer(Parse(Echo(481, kSent))), SipExchange::Outcome::kFailed);
}

// A rewrite counts whether it shows in the Via, in ViaEnc alone (even with an unchanged Via), in a
// ViaEnc that is not base64, or in the echoed SDP. In every case the exchange still completes.
TEST(VoipSipExchange, RewritesAreSeenInViaViaEncOrSdp) {
  const std::string rewritten = "SIP/2.0/UDP 192.0.2.7:5060;branch=a6gZ5zZ1230168298;rport";
  struct Case {
    const char* name;
    std::string answer;
    bool seen;
  };
  // The probe yields the SDP body an identical exchange expects back unchanged.
  SipExchange probe(Parts("INVITE"), true);
  const std::string sdp = Parse(probe.request()).body;
  std::string changed_sdp = sdp;
  changed_sdp.replace(changed_sdp.find("10.0.0.2"), 8, "192.0.2.");
  const Case cases[] = {
      {"clean", Echo(200, kSent, "", sdp), false},
      {"via", "SIP/2.0 200 OK\r\nVia: " + rewritten + "\r\nContent-Length: 0\r\n\r\n", true},
      {"viaenc only",
       "SIP/2.0 200 OK\r\nVia: " + kSent + "\r\nViaEnc: " + vw::Base64Encode(rewritten) +
           "\r\nContent-Length: 0\r\n\r\n",
       true},
      {"viaenc not base64", "SIP/2.0 200 OK\r\nViaEnc: ***\r\nContent-Length: 0\r\n\r\n", true},
      {"sdp", Echo(200, kSent, "", changed_sdp), true},
  };
  for (const auto& c : cases) {
    // A fresh exchange per case, so no earlier rewrite flag carries over.
    SipExchange x(Parts("INVITE"), true);
    EXPECT_EQ(x.OnAnswer(Parse(c.answer)), SipExchange::Outcome::kDone) << c.name;
    EXPECT_EQ(x.rewrite_seen(), c.seen) << c.name;
  }
}

}  // namespace
}  // namespace ombrel::engine::voip
