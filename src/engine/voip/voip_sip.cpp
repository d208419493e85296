/*
 * Checks SIP answers against the request they answer. NormalizeVia strips the parameters a server
 * may add, and ViaRewritten compares two Via values after that step. SipExchange builds a request
 * and records its own Via value. On each answer it flags a rewrite from the echoed Via, a base64
 * ViaEnc header or the SDP body, then decides to wait, resend with digest authorization, finish or
 * fail. Build must run after every change to parts_ so that request_ and via_value_ stay in step.
 */
#include "engine/voip/voip_sip.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace ombrel::engine::voip {

namespace vw = protocol::voip;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The first segment is kept whole but lowercased, and later segments keep their order:
// "SIP/2.0/UDP h:5060;rport=9;received=x;branch=b" gives "sip/2.0/udp h:5060;rport;branch=b".
std::string NormalizeVia(std::string_view value) {
  std::string out;
  bool first = true;
  while (true) {
    const size_t semi = value.find(';');
    const std::string_view part = Trim(value.substr(0, semi));
    const std::string lower = Lower(part);
    const std::string name = lower.substr(0, lower.find('='));
    if (first) {
      out = lower;
    } else if (name == "rport") {
      out += ";rport";
    } else if (name != "received") {
      out += ";" + lower;
    }
    first = false;
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return out;
}

bool ViaRewritten(std::string_view sent_value, std::string_view echoed_value) {
  return NormalizeVia(sent_value) != NormalizeVia(echoed_value);
}

int32_t AlgVerdict(bool rewrite_seen, bool any_answer) {
  return rewrite_seen ? 1 : any_answer ? 0 : -1;
}

SipExchange::SipExchange(vw::SipRequestParts parts, bool with_sdp) : parts_(std::move(parts)) {
  if (with_sdp) body_ = vw::SipSdp(parts_);
  Build();
}

void SipExchange::Build() {
  const std::string via = vw::SipViaLine(parts_);
  // The first colon is the one after the header name, so the port's colon stays inside via_value_.
  via_value_ = std::string(Trim(via.substr(via.find(':') + 1)));
  request_ = vw::BuildSipRequest(parts_, body_);
}

SipExchange::Outcome SipExchange::OnAnswer(const vw::SipMessage& answer) {
  // Requests carry status 0 and leave status_ and the rewrite flag untouched.
  if (answer.status == 0) return Outcome::kWaiting;  // not an answer
  status_ = answer.status;
  if (auto via = answer.Header("Via"); via && ViaRewritten(via_value_, *via)) {
    rewrite_seen_ = true;
  }
  if (auto enc = answer.Header("ViaEnc")) {
    const auto decoded = vw::Base64Decode(Trim(*enc));
    // A ViaEnc that does not decode counts as a rewrite too.
    if (!decoded || ViaRewritten(via_value_, *decoded)) rewrite_seen_ = true;
  }
  if (!body_.empty() && !answer.body.empty()) {
    // The bodies are compared only over the shorter length, so a shortened echo alone is not taken
    // as a rewrite.
    const size_t n = std::min(body_.size(), answer.body.size());
    if (body_.compare(0, n, answer.body, 0, n) != 0) rewrite_seen_ = true;
  }
  const int s = answer.status;
  if (s < 200) return Outcome::kWaiting;
  if (s >= 200 && s < 300) return Outcome::kDone;
  // After kMaxChallenges answered challenges, a further 401 or 407 fails the exchange. The CSeq is
  // raised so that the repeat is a new request, and Build refreshes request_ with the
  // Authorization line.
  if ((s == 407 || s == 401) && challenges_ < kMaxChallenges) {
    const auto challenge = answer.Header(s == 407 ? "Proxy-Authenticate" : "WWW-Authenticate");
    if (!challenge) return Outcome::kFailed;
    const auto realm = vw::SipParam(*challenge, "realm");
    const auto nonce = vw::SipParam(*challenge, "nonce");
    if (!realm || !nonce || realm->size() > 128 || nonce->size() > 256) return Outcome::kFailed;
    ++challenges_;
    ++parts_.cseq;
    parts_.authorization = vw::SipAuthorizationLine(s == 407, *realm, *nonce, parts_.method,
                                                    vw::SipRequestUri(parts_.sip_port));
    Build();
    return Outcome::kResend;
  }
  // 481 and every other final answer end the exchange without a time.
  return Outcome::kFailed;
}

}  // namespace ombrel::engine::voip
