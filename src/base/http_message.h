#pragma once

// HTTP/1.x requests as a server reads them: the head, fed whatever arrived and
// never held beyond its limit, and a chunked body, decoded as it arrives. The
// agent's loopback listeners and the reference test server read their
// requests with the same code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::base {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // before '?', not decoded
  std::string query;   // after '?', not decoded
  int minor_version = 1;
  // Names as sent; values without the blanks around them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<uint64_t> content_length;
  // The body comes in chunks (Transfer-Encoding: chunked).
  bool chunked = false;
  bool keep_alive = true;

  // First header of that name (any case); nullopt when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
  // How many lines carry a header of that name (any case).
  size_t HeaderCount(std::string_view name) const;
  // Whether any line of that header lists `token` (comma-separated, any case).
  bool HeaderHasToken(std::string_view name, std::string_view token) const;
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

// A chunked request body, decoded as its bytes arrive. Chunk extensions and
// trailer fields are read past and dropped.
class ChunkedDecoder {
 public:
  enum class Status {
    kNeedMore,  // every byte given was taken; the body goes on
    kDone,      // the last chunk and the trailer have ended
    kBad,       // not a chunked body: 400
    kTooLarge,  // a chunk would take the body past its limit: 413
  };

  explicit ChunkedDecoder(uint64_t max_body) : max_body_(max_body) {}

  // Appends the body bytes found in `in` to *body; *consumed says how many
  // bytes of `in` were taken. With kDone the bytes after *consumed belong to
  // the next request. After kBad or kTooLarge nothing more is taken.
  Status Feed(std::string_view in, std::string* body, size_t* consumed);

  // Body bytes decoded so far.
  uint64_t body_size() const { return body_size_; }

 private:
  enum class Stage { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  // One whole line of the size or trailer stages, without its ending.
  Status TakeLine(std::string_view line);

  uint64_t max_body_;
  uint64_t body_size_ = 0;
  uint64_t chunk_left_ = 0;
  size_t trailer_bytes_ = 0;
  Stage stage_ = Stage::kSize;
  Status failure_ = Status::kBad;
  std::string line_;  // the part of a line that has arrived
};

std::string_view StatusText(int status);

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") of a time in
// seconds since 1970 (UTC).
std::string HttpDate(int64_t unix_seconds);
// The same for the system's calendar time now.
std::string HttpDateNow();

}  // namespace ombrel::base
