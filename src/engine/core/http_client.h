#pragma once

// The engine's small HTTP/1.1 client: GET and POST on plain TCP, an optional
// forward proxy with Basic credentials, a process-wide "uid" cookie jar,
// redirects (at most five requests, never to https) and time limits. A GET
// bound to one site (HttpGetSite) may also go over https and follows only
// the redirects that stay on that site. Requests run synchronously on the
// calling thread; any number of threads may make requests at once.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/http_response_parser.h"

namespace ombrel::engine {

struct EngineSocket;

// Whole-request limit when the caller gives none.
inline constexpr int kHttpDefaultDeadlineMs = 60000;
// A GET gives up after this long without data.
inline constexpr int kHttpDefaultIdleLimitMs = 30000;
// Requests of one sequence: the first and up to four redirects.
inline constexpr int kHttpMaxRequests = 5;
// A cookie not used for longer than this is dropped.
inline constexpr int64_t kCookieMaxIdleMs = 86399999;

// Body writer of a POST: called with a null socket it returns the content
// length; called with the open connection it writes the body and returns the
// bytes written.
using HttpBodyWriter = int (*)(EngineSocket* socket, void* user_data);

// Forward proxy in use; an empty host means direct connections.
struct HttpProxySettings {
  std::string host;
  int port = 0;  // 0 means 80
  std::string user;
  std::string password;
};
// The settings of the engine configuration.
HttpProxySettings CurrentProxySettings();

// Process-wide "uid" cookies, one per host text (case counts).
class CookieJar {
 public:
  // Drops every entry unused for more than kCookieMaxIdleMs, then stores value
  // for host (replacing an existing entry).
  void Store(const std::string& host, const std::string& value, int64_t now_ms);
  // The value for host, refreshing its last use; nullopt when there is none.
  std::optional<std::string> Lookup(const std::string& host, int64_t now_ms);
  void Clear();
  size_t size();

 private:
  struct Entry {
    std::string host;
    std::string value;
    int64_t last_used;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;  // newest first
};
CookieJar& GlobalCookieJar();

// "Proxy-Authorization: Basic ...\r\n" for a proxy with a user name, built
// fresh for each request; "" without a proxy host or user name. The
// credentials are meant for the proxy alone, so no other header carries them.
std::string GetProxyCredentialHeaders(const HttpProxySettings& proxy);
std::string GetProxyCredentialHeaders();

// Request header blocks. Through a proxy the request line carries the absolute
// URL. The cookie line comes from the global jar.
std::string BuildGetRequest(const char* host, int port, const char* path,
                            const HttpProxySettings& proxy);
std::string BuildGetRequest(const char* host, int port, const char* path);
std::string BuildPostRequest(const char* host, int port, const char* path, int content_length,
                             const HttpProxySettings& proxy);
std::string BuildPostRequest(const char* host, int port, const char* path, int content_length);

// TcpConnect (10 s) to the configured proxy, or to host:port without one.
// Through a proxy, a run that checks its targets resolves and checks host
// itself first: no connection, not even to the proxy, for a refused host.
EngineSocket* HttpConnect(const char* host, int port, int* rtt, int receive_buffer,
                          int send_buffer);

// What the absolute URL of a request through the proxy names for host. For
// a run that checks its targets it is the address this agent resolved and
// checked, since the proxy would look the name up anew and might find
// another; "" when host has no address the run may reach. Otherwise the name.
std::string ProxyTargetHost(const std::string& host);

// Every request goes to a host that base::IsHostName accepts, or nowhere: the
// host goes into the Host header (and a proxy's request line).

// GET with redirects. Returns the final status, 0 when nothing arrived. The
// summary, when given, receives the final response state. deadline_ms 0 keeps
// the 60 s default.
// max_body bounds a collected body (see HttpResponseParser).
int HttpGetUrl(const char* host, int port, const char* path, HttpBodyCallback callback,
               void* user_data, int collect, HttpResponse* summary, int deadline_ms,
               size_t max_body = kHttpMaxUnsizedBody);
// The one site a GET may reach, redirects included.
struct HttpSite {
  bool https = false;
  std::string host;  // a name or an IPv4 address, without brackets or port
  int port = 0;      // 0: the scheme's default
};

// GET from one site: over https (through the proxy with CONNECT) when the site
// is, with the certificate checked (tls_client.h); a redirect is followed
// only to the same scheme, host and port, and one that leaves the site ends
// the sequence with its 3xx status and kHttpRedirectRefused in the summary.
int HttpGetSite(const HttpSite& site, const char* path, HttpBodyCallback callback, void* user_data,
                int collect, HttpResponse* summary, int deadline_ms,
                size_t max_body = kHttpMaxUnsizedBody);

// The path a redirect of a request for `path` on `site` leads to, as the
// Location value names it (absolute, scheme-relative, absolute-path or
// relative); nullopt when it names another scheme, host or port, or user
// credentials. Blanks, control and non-ASCII bytes in it are percent-encoded.
std::optional<std::string> SameSiteRedirectPath(const HttpSite& site, std::string_view path,
                                                std::string_view location);

// host_text is a host optionally followed by ":" and a port (80 otherwise).
int HttpGet(const char* host_text, const char* path, HttpBodyCallback callback, void* user_data,
            int collect, HttpResponse* summary, size_t max_body = kHttpMaxUnsizedBody);
// Collect mode.
int HttpGet(const char* host_text, const char* path, HttpBodyCallback callback, void* user_data);
int HttpGet(const char* host, int port, const char* path, HttpBodyCallback callback,
            void* user_data);

// POST in collect mode: the reply body reaches callback once, for 2xx only.
int HttpPostUrl(const char* host, int port, const char* path, HttpBodyWriter writer,
                HttpBodyCallback callback, void* user_data, HttpResponse* summary = nullptr,
                size_t max_body = kHttpMaxUnsizedBody);
int HttpPost(const char* host_text, const char* path, HttpBodyWriter writer,
             HttpBodyCallback callback, void* user_data, HttpResponse* summary = nullptr,
             size_t max_body = kHttpMaxUnsizedBody);

// "<message> Result Code: <code>.\n", noting when nothing came back.
void LogHttpResult(const char* message, int code);

// Splits "host[:port]" (port 80 when missing or not a number).
void SplitHostPort(const char* host_text, std::string* host, int* port);

// Test and tuning support: the idle limit of GETs (default 30 s).
void SetHttpIdleLimitMs(int ms);

}  // namespace ombrel::engine
