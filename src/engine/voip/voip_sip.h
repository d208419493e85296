#pragma once

// One SIP exchange of the VoIP test (REGISTER, INVITE or BYE) as a state
// machine without sockets: it builds the request, reads each answer, answers
// a digest challenge a bounded number of times, and notes whether what the
// server echoed of the request differs from what was sent (a SIP ALG on the
// path rewrote it).

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/voip_wire.h"

namespace ombrel::engine::voip {

// The Via value without the parameters a server adds by itself (RFC 3581
// "received" and the value of "rport"), blanks around ";" removed.
std::string NormalizeVia(std::string_view via_value);
// True when the echoed Via differs from the one sent beyond those parameters
// (compared ignoring case).
bool ViaRewritten(std::string_view sent_value, std::string_view echoed_value);

// The ALG verdict: 1 a rewrite was seen; 0 answers came and none showed a
// rewrite; -1 no answer came at all, so nothing can be said.
int32_t AlgVerdict(bool rewrite_seen, bool any_answer);

class SipExchange {
 public:
  // Challenges answered at most per exchange.
  static constexpr int kMaxChallenges = 3;

  enum class Outcome { kWaiting, kResend, kDone, kFailed };

  // `parts.cseq` is the CSeq of the first request.
  SipExchange(protocol::voip::SipRequestParts parts, bool with_sdp);

  // The request to send now (the first, or the repeat after a challenge).
  const std::string& request() const { return request_; }
  // One answer: kResend means request() holds the next request.
  Outcome OnAnswer(const protocol::voip::SipMessage& answer);

  bool rewrite_seen() const { return rewrite_seen_; }
  int32_t cseq() const { return parts_.cseq; }
  int status() const { return status_; }

 private:
  void Build();

  protocol::voip::SipRequestParts parts_;
  std::string body_;
  std::string via_value_;
  std::string request_;
  int challenges_ = 0;
  int status_ = 0;
  bool rewrite_seen_ = false;
};

}  // namespace ombrel::engine::voip
