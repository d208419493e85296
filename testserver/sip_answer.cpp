/*
 * Turns parsed SIP requests into answer text, apart from any socket. Answer first checks the
 * request with IsSipRequest, drops ACKs and expires old nonces. It then picks a status: 200, 405,
 * 481, or 407 with a nonce from Challenge when authentication is on and Authorized fails. The
 * reply is built from the copied request headers and a To tag from ToTag. Challenge, Authorized
 * and Expire share three tables: nonces_, nonce_of_peer_ and the age queue order_. Over UDP, until
 * the sender is proven, the answer is rebuilt with fewer optional parts and then compact names
 * until it fits request_size, or it is left empty.
 */
#include "testserver/sip_answer.h"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "base/text_case.h"
#include "platform/os_random.h"

namespace ombrel::testserver {

namespace vw = protocol::voip;

namespace {

// The realm every challenge names, and the only realm Authorized accepts.
constexpr char kRealm[] = "ombrel";
// 16 bytes give 24 Base64 characters; 22 remain once the two '=' are stripped.
constexpr size_t kNonceBytes = 16;
// Sent always with a 405, and with a 200 to OPTIONS only while it fits.
constexpr char kAllowLine[] = "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, REGISTER\r\n";

// Strips spaces and tabs only, so CR and LF stay; an all-blank input becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A method must be non-empty and made only of letters, digits and the listed marks, so "IN VITE"
// or "" fails.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // The cast to unsigned char keeps isalnum defined for bytes above 0x7F.
    if (!std::isalnum(u) && std::string_view("-.!%*_+`'~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The first of the comma-separated values of a Via header (commas inside
// quotes do not separate).
std::string_view TopVia(std::string_view value) {
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    // Each double quote flips the state, so in `a;x="p,q", b` the first comma is skipped and
    // `a;x="p,q"` is returned.
    if (value[i] == '"') quoted = !quoted;
    if (value[i] == ',' && !quoted) return Trim(value.substr(0, i));
  }
  // Without an unquoted comma the whole value comes back, untrimmed.
  return value;
}

// Builds one header line "Name: value" ending in CRLF.
std::string Line(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ": ";
  out += value;
  out += "\r\n";
  return out;
}

// Only 481 reaches the default here, since Answer sets no other status.
std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    default:
      return "Call/Transaction Does Not Exist";
  }
}

}  // namespace

std::string SipAddressParam(std::string_view value, std::string_view name) {
  // Parameters follow the closing ">" of a name-addr, else the URI itself.
  const size_t close = value.find('>');
  // With a '>' the parameters start after it; without one, from the value's first ';', so
  // "sip:a@b;tag=1" gives ";tag=1".
  std::string_view params = close == std::string_view::npos ? value : value.substr(close + 1);
  if (close == std::string_view::npos) {
    const size_t semi = params.find(';');
    // A bare URI with no ';' has no parameters, and the loop below never runs.
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi);
  }
  while (!params.empty()) {
    const size_t semi = params.find(';');
    if (semi == std::string_view::npos) break;
    // Each round steps past one ';' and looks only at the text up to the next one.
    params.remove_prefix(semi + 1);
    const std::string_view part = Trim(params.substr(0, params.find(';')));
    const size_t eq = part.find('=');
    // Names compare case-insensitively after trimming; for `<sip:a@b> ; tag = 1` the part "tag =
    // 1" yields "1". A matching name with no '=' yields empty, the same as an absent one.
    if (base::EqualsNoCase(Trim(part.substr(0, eq)), name)) {
      return eq == std::string_view::npos ? std::string() : std::string(Trim(part.substr(eq + 1)));
    }
  }
  return {};
}

bool IsSipRequest(const vw::SipMessage& m) {
  // A nonzero status means the reader took the message for an answer.
  if (m.status != 0 || !IsToken(m.method)) return false;
  const std::string_view line = m.start_line;
  const size_t first = line.find(' ');
  const size_t second = line.find(' ', first + 1);
  // The start line needs two spaces: the URI lies between them and must hold ':', and what follows
  // the second must be "SIP/2.0" in any case, so "SIP/3.0" fails.
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  const std::string_view uri = line.substr(first + 1, second - first - 1);
  if (uri.empty() || uri.find(':') == std::string_view::npos ||
      !base::EqualsNoCase(line.substr(second + 1), "SIP/2.0")) {
    return false;
  }
  // Each of these must be present and non-empty; Answer later dereferences them without checking.
  for (const char* name : {"Via", "From", "To", "Call-ID"}) {
    const auto v = m.Header(name);
    if (!v || v->empty()) return false;
  }
  // Values are copied into answers: a stray CR or other control byte could
  // end a copied line early and start one the server never wrote.
  for (const auto& [name, value] : m.headers) {
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      // Tab is the only allowed control byte; the others below 0x20, and DEL, reject the whole
      // request.
      if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
    }
  }
  const auto cseq = m.Header("CSeq");
  if (!cseq) return false;
  const size_t blank = cseq->find_first_of(" \t");
  // The sequence number is one to ten characters ending at the first blank, so "CSeq: 1 OPTIONS"
  // gives blank = 1.
  if (blank == 0 || blank == std::string_view::npos || blank > 10) return false;
  for (char c : cseq->substr(0, blank)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  // The trimmed rest must equal the method exactly, so "1 INVITE" on an OPTIONS request fails.
  return Trim(cseq->substr(blank)) == m.method;
}

SipResponder::SipResponder(bool require_auth, SipRandomSource random)
    : require_auth_(require_auth), random_(random != nullptr ? random : platform::ReadOsRandom) {
  std::array<uint8_t, 16> key{};
  if (random_(key.data(), key.size())) tag_key_.assign(key.begin(), key.end());
}

// Walks order_ from the oldest, removing entries that are past their lifetime or that push the
// count above kMaxNonces. It stops at the first live one once the count is within bounds.
void SipResponder::Expire(int64_t now_ms) {
  while (!order_.empty()) {
    auto it = nonces_.find(order_.front());
    // An age of exactly kNonceLifetimeMs is still live; one millisecond more is stale.
    const bool stale = it == nonces_.end() || now_ms - it->second.issued_ms > kNonceLifetimeMs;
    if (!stale && nonces_.size() <= kMaxNonces) break;
    if (it != nonces_.end()) {
      auto own = nonce_of_peer_.find(it->second.peer);
      // The peer's entry is erased only while it still names this nonce.
      if (own != nonce_of_peer_.end() && own->second == it->first) nonce_of_peer_.erase(own);
      nonces_.erase(it);
    }
    order_.pop_front();
  }
}

std::string SipResponder::Challenge(const std::string& peer, int64_t now_ms) {
  // A peer with a live nonce gets it again with no random draw, so repeated requests cannot fill
  // the table.
  if (auto own = nonce_of_peer_.find(peer); own != nonce_of_peer_.end()) return own->second;
  std::array<uint8_t, kNonceBytes> bytes{};
  // A failed draw returns empty, which Answer turns into no answer.
  if (!random_(bytes.data(), bytes.size())) return {};
  // Base64 without its padding: the shortest text that keeps every bit, for
  // the challenge has to fit in what the request brought.
  std::string nonce =
      vw::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  while (!nonce.empty() && nonce.back() == '=') nonce.pop_back();
  nonces_[nonce] = Nonce{peer, now_ms};
  nonce_of_peer_[peer] = nonce;
  order_.push_back(nonce);
  // Expire runs after the insert, so the 1025th entry evicts the oldest nonce, not the one just
  // made.
  Expire(now_ms);
  return nonce;
}

bool SipResponder::Authorized(const vw::SipMessage& request, const SipOrigin& origin,
                              int64_t now_ms) {
  auto auth = request.Header("Proxy-Authorization");
  if (!auth) return false;
  const auto nonce = vw::SipParam(*auth, "nonce");
  const auto uri = vw::SipParam(*auth, "uri");
  const auto user = vw::SipParam(*auth, "username");
  const auto realm = vw::SipParam(*auth, "realm");
  const auto response = vw::SipParam(*auth, "response");
  // All five fields must be present, and the realm must be exactly kRealm.
  if (!nonce || !uri || !user || !realm || !response || *realm != kRealm) return false;
  const auto it = nonces_.find(*nonce);
  // The nonce must be known, issued to the same peer string (address and port over UDP), and
  // within its lifetime.
  if (it == nonces_.end() || it->second.peer != origin.peer ||
      now_ms - it->second.issued_ms > kNonceLifetimeMs) {
    return false;
  }
  // The expected digest uses the shared secret, the request's method and the uri field, so a
  // digest over another method fails; hex case is ignored.
  return base::EqualsNoCase(*response, vw::SipDigestResponse(*user, *realm, vw::kSipSecret, *nonce,
                                                             request.method, *uri));
}

std::string SipResponder::ToTag(const vw::SipMessage& request) const {
  // Uses the From tag and the Call-ID, so every request of one dialog (INVITE, then BYE) gets the
  // same 12 hex characters.
  const std::string from_tag = SipAddressParam(*request.Header("From"), "tag");
  return vw::Md5Hex(tag_key_ + "\n" + std::string(*request.Header("Call-ID")) + "\n" + from_tag)
      .substr(0, 12);
}

std::string SipResponder::Answer(const vw::SipMessage& request, const SipOrigin& origin,
                                 int64_t now_ms) {
  // A cut-off request may have lost the very header a copy would need.
  if (!IsSipRequest(request) || request.truncated) return {};
  const std::string& method = request.method;
  if (method == "ACK") return {};
  // Stale nonces go before any lookup, so Challenge never hands one back.
  Expire(now_ms);

  // Over TCP the handshake proved the address already.
  bool proven = !origin.udp;
  int status = 200;
  std::string nonce;
  if (method == "CANCEL") {
    status = 481;  // no transaction is ever left pending to be cancelled
  } else if (method == "REGISTER" || method == "INVITE" || method == "BYE") {
    // Without require_auth these methods get 200 at once and stay unproven over UDP.
    if (require_auth_) {
      if (Authorized(request, origin, now_ms)) {
        // A valid digest lifts the UDP size limit for this answer.
        proven = true;
      } else {
        nonce = Challenge(origin.peer, now_ms);
        // Without random bytes there is no challenge to send, so no answer.
        if (nonce.empty()) return {};
        status = 407;
      }
    }
  } else if (method != "OPTIONS") {
    status = 405;
  }

  // The To value is copied verbatim; a tag the request already carries stays as sent, spacing
  // included.
  std::string to(*request.Header("To"));
  if (SipAddressParam(to, "tag").empty()) to += ";tag=" + ToTag(request);
  // Encodes only the first entry of the first Via header, e.g. "SIP/2.0/TCP
  // proxy-a;branch=z9hG4bKa".
  const std::string via_enc = Line("ViaEnc", vw::Base64Encode(TopVia(*request.Header("Via"))));
  // What may be left out over UDP.
  const std::string allow = status == 200 && method == "OPTIONS" ? kAllowLine : "";
  std::string contact;
  if (status == 200 && method == "REGISTER") {
    // A 200 to REGISTER echoes every Contact of the request; other 200s name the server's own
    // address, with transport=tcp over TCP, when origin.local is known.
    for (std::string_view c : request.Headers("Contact")) contact += Line("Contact", c);
  } else if (status == 200 && !origin.local.empty()) {
    contact = Line("Contact", "<sip:" + origin.local + (origin.udp ? "" : ";transport=tcp") + ">");
  }
  // The body is echoed only on a 200.
  const std::string body = status == 200 ? request.body : std::string();
  // In the order they are kept in while they fit: what the agent's ALG
  // check reads first.
  enum Part { kViaEnc, kBody, kAllow, kContact, kParts };
  bool with[kParts] = {true, !body.empty(), !allow.empty(), !contact.empty()};
  // The compact form (header names of one letter, the challenge without the
  // algorithm it defaults to) is the last resort before silence.
  bool compact = false;
  // Reads status, nonce, with and compact by reference, so each call reflects their current
  // values.
  auto assemble = [&] {
    auto name = [&](std::string_view full, std::string_view letter) {
      return compact ? letter : full;
    };
    std::string out = "SIP/2.0 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    // Every Via header goes back whole and in order, under "v" in compact form.
    for (std::string_view via : request.Headers("Via")) out += Line(name("Via", "v"), via);
    if (with[kViaEnc]) out += via_enc;
    out += Line(name("From", "f"), *request.Header("From"));
    out += Line(name("To", "t"), to);
    out += Line(name("Call-ID", "i"), *request.Header("Call-ID"));
    // CSeq keeps its full name in both forms.
    out += Line("CSeq", *request.Header("CSeq"));
    if (!nonce.empty()) {
      out += Line("Proxy-Authenticate", std::string("Digest realm=\"") + kRealm + "\", nonce=\"" +
                                            nonce + (compact ? "\"" : "\", algorithm=MD5"));
    }
    // The Allow line of a 405 is not optional and survives trimming.
    if (status == 405) out += kAllowLine;
    if (with[kAllow]) out += allow;
    if (with[kContact]) out += contact;
    const std::string_view kept = with[kBody] ? std::string_view(body) : std::string_view();
    if (!kept.empty()) {
      out += Line(name("Content-Type", "c"),
                  request.Header("Content-Type").value_or("application/sdp"));
    }
    // Content-Length counts only the body kept, 0 once it is dropped, and the extra CRLF ends the
    // headers.
    out += Line(name("Content-Length", "l"), std::to_string(kept.size())) + "\r\n";
    out += kept;
    return out;
  };
  std::string answer = assemble();
  // Over TCP, after a valid digest, or when everything fits, the full answer goes out unchanged.
  if (proven || answer.size() <= origin.request_size) return answer;
  // Remembers which optional parts existed, then starts from the mandatory ones alone.
  const bool wanted[kParts] = {with[0], with[1], with[2], with[3]};
  for (bool& w : with) w = false;
  if (assemble().size() > origin.request_size) {
    compact = true;
    // It would reflect more than it was sent.
    if (assemble().size() > origin.request_size) return {};
  }
  // Adds parts greedily in enum order, each only if the answer still fits; a part that does not
  // fit is skipped, and later ones are still tried.
  for (int part = 0; part < kParts; ++part) {
    if (!wanted[part]) continue;
    with[part] = true;
    if (assemble().size() > origin.request_size) with[part] = false;
  }
  // The last kept combination fit, so this answer is never larger than request_size.
  return assemble();
}

}  // namespace ombrel::testserver
