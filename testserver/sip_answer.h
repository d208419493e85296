#pragma once

// The SIP service's answers, apart from its sockets, so that agent-side tests
// can play a server that behaves like this one.
//
// Every answer copies the request's Vias in order (the top one also in
// Base64 as "ViaEnc", so the agent sees a rewrite even where a router puts
// the plain copy back), From, Call-ID and CSeq, and its To with a tag that
// stays the same for the whole dialog. Over UDP an answer is never larger
// than the request it answers until the sender has proven that it receives
// at its address by answering a digest challenge. Until then the optional
// parts are kept only while they fit (ViaEnc first, then the SDP echo, Allow
// and Contact); where even the rest does not fit, the header names take their
// compact forms and the challenge leaves out the algorithm it defaults to;
// a request whose answer does not fit even so gets none, and its sender can
// use TCP.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "protocol/voip_wire.h"

namespace ombrel::testserver {

// Fills `out` with `size` unguessable bytes; false when it cannot.
using SipRandomSource = bool (*)(void* out, size_t size);

// Where a request came from.
struct SipOrigin {
  bool udp = true;
  // What a challenge is bound to: the sender's address and port over UDP
  // (the address the challenge went to), the address over TCP.
  std::string peer;
  // The server's own "address:port" as the client reached it, for Contact.
  std::string local;
  // The request's size on the wire (UDP: the datagram).
  size_t request_size = 0;
};

class SipResponder {
 public:
  // Challenges a client holds at most, and for how long one is taken.
  static constexpr size_t kMaxNonces = 1024;
  static constexpr int64_t kNonceLifetimeMs = 5 * 60 * 1000;

  // `random` gives the nonces and the key of the To tags; the operating
  // system's source unless a test gives another.
  explicit SipResponder(bool require_auth, SipRandomSource random = nullptr);

  // The answer to one message, or empty when it gets none: answers, ACKs,
  // anything that is not a well-formed SIP request, and over UDP an answer
  // that would be larger than an unproven request.
  std::string Answer(const protocol::voip::SipMessage& request, const SipOrigin& origin,
                     int64_t now_ms);

  size_t nonces() const { return nonces_.size(); }

 private:
  struct Nonce {
    std::string peer;
    int64_t issued_ms = 0;
  };
  // A nonce for `peer`: its live one when it has one.
  std::string Challenge(const std::string& peer, int64_t now_ms);
  // True when the request carries a valid digest over a live nonce given to
  // the same peer.
  bool Authorized(const protocol::voip::SipMessage& request, const SipOrigin& origin,
                  int64_t now_ms);
  void Expire(int64_t now_ms);
  std::string ToTag(const protocol::voip::SipMessage& request) const;

  bool require_auth_;
  SipRandomSource random_;
  std::string tag_key_;
  std::map<std::string, Nonce> nonces_;
  std::map<std::string, std::string> nonce_of_peer_;
  std::deque<std::string> order_;  // nonces, oldest first
};

// True when `m` is a SIP request this server reads: a request line
// "METHOD URI SIP/2.0" and the Via, From, To, Call-ID and CSeq every request
// carries, the CSeq naming the request's method.
bool IsSipRequest(const protocol::voip::SipMessage& m);

// The value of parameter `name` of a From or To value ("tag" of
// `"A" <sip:a@b>;tag=1`), blanks around "=" allowed; empty when absent.
std::string SipAddressParam(std::string_view value, std::string_view name);

}  // namespace ombrel::testserver
