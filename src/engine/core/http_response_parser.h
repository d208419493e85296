#pragma once

// Incremental parser of one HTTP/1.1 response, fed with the chunks as they
// arrive. It owns no socket and no clock: the caller passes the arrival tick
// with each chunk, and body bytes leave through a sink.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ombrel::engine {

// Flags of HttpResponse::flags.
inline constexpr int kHttpHeaderDone = 0x2;
inline constexpr int kHttpComplete = 0x4;
inline constexpr int kHttpCollect = 0x10;
// Collect mode: the body was longer than the caller's bound; it is not
// delivered, and the response ends there.
inline constexpr int kHttpTooLarge = 0x20;
// A redirect was not followed because it left the site the request was
// bound to (HttpGetSite); the status is the 3xx that asked for it.
inline constexpr int kHttpRedirectRefused = 0x40;

// A header line keeps at most this many bytes; the rest of the line is dropped.
inline constexpr size_t kHttpMaxHeaderLine = 516;
// Largest body collect mode holds unless the caller names another bound.
inline constexpr size_t kHttpMaxUnsizedBody = 8u * 1024 * 1024;

struct HttpResponse;

// Body callback: streaming mode calls it with each piece as it arrives;
// collect mode calls it once with the whole body, for 2xx answers only.
using HttpBodyCallback = void (*)(const char* data, int length, void* user_data,
                                  const HttpResponse* response);

// The state of one request sequence (a request and its redirects).
struct HttpResponse {
  std::string host;  // where the request went; the cookie jar key
  HttpBodyCallback callback = nullptr;
  void* user_data = nullptr;
  int flags = 0;
  int binary = 0;                    // 1 when Content-Type names an octet stream
  int status = 0;                    // 0 until a status line arrived
  std::string redirect_target;       // Location of a 3xx, without a leading "http:/"
  bool redirect_has_scheme = false;  // the Location was an absolute http URL
  int content_length = 0;            // 0 when absent
  bool has_content_length = false;
  int body_bytes = 0;      // body bytes delivered so far (streaming mode)
  int bytes_received = 0;  // all bytes fed, over all requests of the sequence
  int64_t first_data_tick = 0;
  int64_t last_data_tick = 0;
  int64_t sent_tick = 0;
  int64_t created_tick = 0;
  int connect_time = 0;
  int deadline = 0;
  int redirects = 0;

  bool complete() const { return (flags & kHttpComplete) != 0; }
  bool header_done() const { return (flags & kHttpHeaderDone) != 0; }
  bool collect() const { return (flags & kHttpCollect) != 0; }
  bool too_large() const { return (flags & kHttpTooLarge) != 0; }
  bool redirect_refused() const { return (flags & kHttpRedirectRefused) != 0; }
};

class HttpResponseParser {
 public:
  using BodySink = std::function<void(const char* data, size_t length)>;

  // sink receives the body as described for HttpBodyCallback. A collected
  // body longer than max_body (announced or arriving) is never delivered.
  HttpResponseParser(bool collect, BodySink sink, size_t max_body = kHttpMaxUnsizedBody);

  // Feeds one chunk that arrived at now_ms.
  void Feed(const char* data, size_t length, int64_t now_ms);
  // The peer closed the connection. A collect-mode body without a length ends
  // here and is delivered (2xx only); a body that fell short of its length is
  // not.
  void ConnectionClosed();
  // Clears what belongs to one response before a redirect's request.
  void ResetForNextResponse();

  HttpResponse& state() { return state_; }
  const HttpResponse& state() const { return state_; }

  // "uid" values of the Set-Cookie headers seen since the last call.
  std::vector<std::string> TakeUidCookies();

 private:
  void HandleLine();
  void HandleBody(const char* data, size_t length);
  void DeliverCollected();

  void RefuseTooLarge();

  HttpResponse state_;
  BodySink sink_;
  size_t max_body_;
  std::string line_;
  bool line_overflow_ = false;
  std::string body_;
  bool saw_chunk_ = false;
  std::vector<std::string> uid_cookies_;
};

// Value of a Set-Cookie header's "uid" cookie; empty when it carries none.
std::string ExtractUidCookie(const std::string& header_value);

}  // namespace ombrel::engine
