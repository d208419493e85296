#include "testserver/sip_answer.h"

#include <cstdio>

namespace ombrel::testserver {

namespace vw = protocol::voip;

namespace {

constexpr size_t kMaxNonces = 1024;
constexpr char kRealm[] = "ombrel";

std::string Copy(const vw::SipMessage& m, std::string_view name) {
  auto v = m.Header(name);
  return v ? std::string(name) + ": " + std::string(*v) + "\r\n" : std::string();
}

}  // namespace

std::string AnswerSipRequest(const vw::SipMessage& request, bool require_auth,
                             std::set<std::string>* nonces, std::mt19937_64& rng) {
  if (request.method.empty() || request.status != 0) return {};  // answers are not answered
  const std::string& method = request.method;
  // Headers every answer repeats; the top Via exactly as it arrived.
  const auto vias = request.Headers("Via");
  std::string common;
  if (!vias.empty()) {
    common += "Via: " + std::string(vias.front()) + "\r\n";
    common += "ViaEnc: " + vw::Base64Encode(vias.front()) + "\r\n";
  }
  common += Copy(request, "From") + Copy(request, "To") + Copy(request, "Call-ID") +
            Copy(request, "CSeq");
  if (method != "REGISTER" && method != "INVITE" && method != "BYE") {
    return "SIP/2.0 405 Method Not Allowed\r\n" + common + "Allow: REGISTER, INVITE, BYE\r\n" +
           "Content-Length: 0\r\n\r\n";
  }
  if (require_auth) {
    bool ok = false;
    if (auto auth = request.Header("Proxy-Authorization")) {
      auto nonce = vw::SipParam(*auth, "nonce");
      auto uri = vw::SipParam(*auth, "uri");
      auto user = vw::SipParam(*auth, "username");
      auto realm = vw::SipParam(*auth, "realm");
      auto response = vw::SipParam(*auth, "response");
      ok = nonce && uri && user && realm && response && nonces->count(*nonce) != 0 &&
           *realm == kRealm &&
           *response == vw::SipDigestResponse(*user, *realm, vw::kSipSecret, *nonce, method, *uri);
    }
    if (!ok) {
      if (nonces->size() >= kMaxNonces) nonces->clear();
      char nonce[17];
      std::snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(rng()));
      nonces->insert(nonce);
      return "SIP/2.0 407 Proxy Authentication Required\r\n" + common +
             "Proxy-Authenticate: Digest realm=\"" + kRealm + "\", nonce=\"" + nonce +
             "\", algorithm=MD5\r\nContent-Length: 0\r\n\r\n";
    }
  }
  std::string answer = "SIP/2.0 200 OK\r\n" + common;
  if (!request.body.empty()) {
    answer += "Content-Type: application/sdp\r\n";
  }
  answer += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n" + request.body;
  return answer;
}

}  // namespace ombrel::testserver
