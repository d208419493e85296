#include "testserver/http_message.h"

namespace ombrel::testserver {

std::string ResponseHead(int status, std::string_view content_type, int64_t content_length,
                         bool keep_alive,
                         const std::vector<std::pair<std::string, std::string>>& extra,
                         std::string_view date) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nDate: " + (date.empty() ? base::HttpDateNow() : std::string(date)) +
                    "\r\nServer: ombrel-testserver\r\nCache-Control: no-store\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  if (content_length >= 0) out += "Content-Length: " + std::to_string(content_length) + "\r\n";
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

}  // namespace ombrel::testserver
