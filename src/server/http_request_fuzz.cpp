// The HTTP request reader over arbitrary bytes: whatever the input, the reader
// must give the same answer once the blank line has arrived, however the
// bytes were split, and header look-ups must stay inside the lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http_request.h"

using namespace ombrel::server;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const HttpRequest whole = ReadHttpRequest(text);
  if (whole.kind == HttpRequest::Kind::kIncomplete) {
    Check(whole.lines.empty() && whole.header_length == 0);
  } else {
    Check(whole.header_length >= 4 && whole.header_length <= size);
    Check(text.substr(whole.header_length - 4, 4) == "\r\n\r\n");
    for (const std::string& line : whole.lines)
      Check(!line.empty() && line.find("\r\n") == std::string::npos);
  }
  // Every prefix is either still incomplete or already the full answer.
  const size_t step = size / 7 + 1;
  for (size_t cut = 0; cut <= size; cut += step) {
    const HttpRequest part = ReadHttpRequest(text.substr(0, cut));
    if (part.kind == HttpRequest::Kind::kIncomplete) continue;
    Check(part.kind == whole.kind && part.header_length == whole.header_length &&
          part.lines == whole.lines);
  }
  for (const char* name : {"Upgrade", "Sec-WebSocket-Key", "Host", ""}) {
    for (bool lower : {false, true}) {
      const std::string value = HeaderValue(whole.lines, name, lower);
      Check(value.size() <= size);
      if (lower)
        for (char c : value) Check(!(c >= 'A' && c <= 'Z'));
    }
  }
  return 0;
}
