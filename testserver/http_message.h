#pragma once

// HTTP/1.x request heads and response texts for the test server. The parser is
// fed whatever arrived and never holds more than its limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::testserver {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // before '?', not decoded
  std::string query;   // after '?', not decoded
  int minor_version = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<uint64_t> content_length;
  bool keep_alive = true;

  // First header of that name (any case); nullopt when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
};

enum class ParseStatus {
  kNeedMore,        // the head has not ended yet
  kDone,            // a complete head; `consumed` bytes belong to it
  kBad,             // malformed: 400
  kTooLarge,        // head over the limit: 431
  kNotImplemented,  // a transfer coding we do not take: 501
};

// How far a head that has not ended yet was looked at, so that a head that
// arrives a byte at a time is not scanned again from its start every time.
struct HeadScan {
  size_t scanned = 0;
  bool request_line_done = false;
};

// Reads one request head (request line and headers, up to the empty line).
class RequestParser {
 public:
  explicit RequestParser(size_t max_head_bytes = 16 * 1024) : max_head_(max_head_bytes) {}

  // `buffer` is everything received so far for this request. Returns kDone
  // with the request and the head length in `consumed`. With `scan`, calls for
  // a growing buffer only look at what is new; reset it for the next request.
  ParseStatus Parse(std::string_view buffer, HttpRequest* out, size_t* consumed,
                    HeadScan* scan = nullptr) const;

 private:
  size_t max_head_;
};

std::string_view StatusText(int status);

// A complete response head; `content_length` < 0 leaves the length out (the
// body then ends with the connection).
std::string ResponseHead(int status, std::string_view content_type, int64_t content_length,
                         bool keep_alive,
                         const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace ombrel::testserver
