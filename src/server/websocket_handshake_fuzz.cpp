// The opening handshake over arbitrary request bytes, read as a connection
// reads them: the head reader, then the decision. Whatever the request, the
// answer is a whole HTTP answer of the agent's own words (no byte of the
// request but a checked key reaches it), 101 only for a valid upgrade.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http_message.h"
#include "server/websocket_frame.h"
#include "server/websocket_handshake.h"

using namespace ombrel;
using namespace ombrel::server;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::HttpRequest request;
  size_t consumed = 0;
  if (base::RequestParser(kMaxRequestHead).Parse(text, &request, &consumed) !=
      base::ParseStatus::kDone)
    return 0;
  const UpgradeDecision d = DecideUpgrade(request, "Thu, 01 Jan 1970 00:00:00 GMT");
  Check(d.accepted == (d.status == 101));
  Check(d.answer.rfind("HTTP/1.1 " + std::to_string(d.status) + " ", 0) == 0);
  Check(d.answer.find("\r\n\r\n") != std::string::npos);
  for (const char c : d.answer) {
    const auto u = static_cast<unsigned char>(c);
    Check((u >= 0x20 && u < 0x7F) || c == '\r' || c == '\n');
  }
  if (d.accepted) {
    Check(request.method == "GET" && request.minor_version == 1);
    Check(IsValidWebSocketKey(*request.Header("Sec-WebSocket-Key")));
    Check(d.answer == WebSocketUpgradeAnswer(*request.Header("Sec-WebSocket-Key")));
    Check(d.origin.has_value() == request.Header("Origin").has_value());
  } else {
    Check(d.status >= 400 && d.status < 500 && !d.origin);
  }
  return 0;
}
