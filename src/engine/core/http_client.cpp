/*
 * Builds and runs HTTP/1.1 GET and POST exchanges for the engine, with optional proxying, TLS for
 * site-bound GETs, a process-wide uid cookie jar and redirect following. Request text comes from
 * RequestHead, which strips line breaks from host and path and adds proxy credentials and any
 * stored cookie. GetSequence and HttpPostUrl then connect and send. They feed each received chunk
 * to an HttpResponseParser and store its cookies after every chunk. GetSequence repeats over
 * redirects, bound to one site through SameSiteRedirectPath or following host-changing rules
 * through ApplyRedirect, within kHttpMaxRequests and one overall deadline.
 */
#include "engine/core/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/form_codec.h"
#include "base/hex.h"
#include "base/host_text.h"
#include "base/text_case.h"
#include "engine/core/encoding.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/run_info.h"
#include "engine/core/target_gate.h"
#include "engine/core/tls_client.h"
#include "platform/clock.h"

namespace ombrel::engine {
namespace {

// Read once at the start of each GET sequence, so a change applies only to sequences that begin
// after it.
std::atomic<int> g_idle_limit_ms{kHttpDefaultIdleLimitMs};

// GET reads up to 10000 bytes per receive and POST replies 199; each buffer holds one spare byte
// beyond that.
constexpr int kGetChunk = 10000;
constexpr int kPostChunk = 199;
// A POST waits at most 60 s for its reply, counted from when the body was written; the same value
// is stored as its deadline.
constexpr int kPostReplyLimitMs = 60000;

// Host and path go into the header block verbatim; a line break in either
// would let the caller's text forge headers.
std::string WithoutLineBreaks(const char* text) {
  std::string out;
  // Null gives empty text, which RequestHead then sends as the path "/".
  if (text == nullptr) return out;
  for (const char* p = text; *p; ++p) {
    if (*p != '\r' && *p != '\n') out.push_back(*p);
  }
  return out;
}

// Request line target, common headers, credentials and cookie: everything but
// the method word and the POST-only tail.
std::string RequestHead(const char* method, const std::string& host, int port, const char* path,
                        const HttpProxySettings& proxy, bool port_when_zero) {
  std::string text = method;
  text += ' ';
  if (!proxy.host.empty()) {
    text += "http://";
    text += ProxyTargetHost(host);
    if (port != 0 || port_when_zero) {
      text += ':';
      text += std::to_string(port == 0 ? 80 : port);
    }
  }
  std::string clean_path = WithoutLineBreaks(path);
  // A path not starting with '/' gets one, so "x" becomes "/x" and "" becomes "/".
  if (clean_path.empty() || clean_path.front() != '/') text += '/';
  text += clean_path;
  text +=
      " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 "
      "(Quillon)\r\n";
  text += "Host: ";
  text += host;
  text += "\r\n";
  text += GetProxyCredentialHeaders(proxy);
  // The jar is keyed by the exact host text; a hit also refreshes that entry's last-use time.
  if (auto uid = GlobalCookieJar().Lookup(host, EngineClock().NowMs())) {
    text += "Cookie: uid=";
    text += *uid;
    text += "\r\n";
  }
  return text;
}

// Stored under state().host, which GetSequence moves to the new host on a host-changing redirect,
// so cookies stay with the host that set them.
void StoreCookies(HttpResponseParser* parser) {
  for (const std::string& uid : parser->TakeUidCookies())
    GlobalCookieJar().Store(parser->state().host, uid, EngineClock().NowMs());
}

// Where a redirect goes: a new host (with an optional port) and path, or a
// path on the same host.
void ApplyRedirect(const HttpResponse& state, std::string* host, int* port, std::string* path) {
  // Leading slashes are dropped. The first segment then names a host only when the target had a
  // scheme or the segment holds a dot. Example: "/images/a.gif" becomes path "images/a.gif" on the
  // same host, while "host.test:8080/x" sets host host.test, port 8080 and path "x". RequestHead
  // later puts back the leading '/'.
  std::string_view target(state.redirect_target);
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  size_t slash = target.find('/');
  std::string_view first = target.substr(0, slash);
  bool names_host = state.redirect_has_scheme || first.find('.') != std::string_view::npos;
  if (!names_host) {
    path->assign(target);
    return;
  }
  std::string_view host_part = first;
  if (size_t colon = host_part.find(':'); colon != std::string_view::npos) {
    // An explicit port in the target wins; otherwise the port stays.
    std::string_view digits = host_part.substr(colon + 1);
    const auto value = base::ExactDecimal(digits, 0, 99999);
    // Only 1..65535 in at most five digits is taken; any other port text leaves the old port, but
    // the host is still replaced.
    if (digits.size() <= 5 && value && *value > 0 && *value <= 65535)
      *port = static_cast<int>(*value);
    host_part = host_part.substr(0, colon);
  }
  host->assign(host_part);
  // With no slash after the host the path is empty, which RequestHead sends as "/".
  path->assign(slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1));
}

}  // namespace

// Port, user and password are read only when a proxy host is configured; otherwise they keep their
// defaults.
HttpProxySettings CurrentProxySettings() {
  HttpProxySettings proxy;
  proxy.host = GetProxyHost();
  if (!proxy.host.empty()) {
    proxy.port = GetProxyPort();
    proxy.user = GetProxyUser();
    proxy.password = GetProxyPassword();
  }
  return proxy;
}

// Each store first drops entries idle longer than kCookieMaxIdleMs. It then replaces the host's
// value in place, or adds a new entry at the front, so there is at most one entry per host.
void CookieJar::Store(const std::string& host, const std::string& value, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.remove_if([now_ms](const Entry& e) { return now_ms - e.last_used > kCookieMaxIdleMs; });
  for (Entry& e : entries_) {
    if (e.host == host) {
      e.value = value;
      e.last_used = now_ms;
      return;
    }
  }
  entries_.push_front(Entry{host, value, now_ms});
}

// Expiry happens only in Store; a Lookup hit refreshes the last-use time of the entry it returns.
std::optional<std::string> CookieJar::Lookup(const std::string& host, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_) {
    if (e.host == host) {
      e.last_used = now_ms;
      return e.value;
    }
  }
  return std::nullopt;
}

void CookieJar::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

size_t CookieJar::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// A single jar for the process, built on first use; its mutex serialises every thread's access.
CookieJar& GlobalCookieJar() {
  static CookieJar jar;
  return jar;
}

std::string GetProxyCredentialHeaders(const HttpProxySettings& proxy) {
  // No header without both a proxy host and a user; the password may be empty. The value is the
  // Base64 of "user:password", as HTTP Basic authentication expects.
  if (proxy.host.empty() || proxy.user.empty()) return {};
  std::string credentials = proxy.user + ":" + proxy.password;
  return "Proxy-Authorization: Basic " + Base64Encode(credentials) + "\r\n";
}

std::string GetProxyCredentialHeaders() {
  return GetProxyCredentialHeaders(CurrentProxySettings());
}

std::string BuildGetRequest(const char* host, int port, const char* path,
                            const HttpProxySettings& proxy) {
  std::string text = RequestHead("GET", WithoutLineBreaks(host), port, path, proxy, true);
  text += "\r\n";
  return text;
}

std::string BuildGetRequest(const char* host, int port, const char* path) {
  return BuildGetRequest(host, port, path, CurrentProxySettings());
}

std::string BuildPostRequest(const char* host, int port, const char* path, int content_length,
                             const HttpProxySettings& proxy) {
  std::string text = RequestHead("POST", WithoutLineBreaks(host), port, path, proxy, false);
  text += "Content-type: text/plain\r\nContent-Length: ";
  text += std::to_string(content_length);
  text += "\r\n\r\n";
  return text;
}

std::string BuildPostRequest(const char* host, int port, const char* path, int content_length) {
  return BuildPostRequest(host, port, path, content_length, CurrentProxySettings());
}

EngineSocket* HttpConnect(const char* host, int port, int* rtt, int receive_buffer,
                          int send_buffer) {
  HttpProxySettings proxy = CurrentProxySettings();
  // Without a proxy this is a direct TCP connect. With one, a run that checks its targets must
  // first resolve the host itself. A null, empty or unresolvable name then fails with *rtt at -1,
  // and the proxy is never reached. A proxy port of 0 means 80.
  if (proxy.host.empty()) return TcpConnect(host, port, rtt, receive_buffer, send_buffer);
  platform::SockAddr checked;
  if (ChecksTargets() && (host == nullptr || *host == '\0' || !ResolveName(host, port, &checked))) {
    if (rtt) *rtt = -1;
    return nullptr;
  }
  return TcpConnectToProxy(proxy.host.c_str(), proxy.port == 0 ? 80 : proxy.port, rtt,
                           receive_buffer, send_buffer);
}

std::string ProxyTargetHost(const std::string& host) {
  // When targets are not checked the name goes to the proxy as given. Otherwise the checked
  // address replaces it, bracketed for IPv6, and empty text means the name did not resolve.
  if (!ChecksTargets()) return host;
  // The run resolved the name when it connected and kept the address: this
  // reads it back without asking the name's servers again.
  platform::SockAddr checked;
  if (!ResolveName(host.c_str(), 0, &checked)) return "";
  return checked.family() == platform::Family::kIPv6 ? "[" + checked.ip() + "]" : checked.ip();
}

namespace {

// What a GET and a POST record about their request before the first byte.
void StartRequestState(HttpResponse* state, const char* host, HttpBodyCallback callback,
                       void* user_data, int deadline_ms) {
  // A null host becomes empty, which the IsHostName check then refuses.
  state->host = host ? host : "";
  state->callback = callback;
  state->user_data = user_data;
  // created_tick starts both the deadline and the connect_time clocks.
  state->created_tick = EngineClock().NowMs();
  state->deadline = deadline_ms;
}

}  // namespace

namespace {

// The proxy's CONNECT answer must arrive within 10 s and its header must end within 8192 bytes.
constexpr int kTunnelLimitMs = 10000;
constexpr size_t kTunnelReplyMax = 8192;

int DefaultPort(bool https) {
  return https ? 443 : 80;
}

// Asks the proxy for a tunnel to host:port. *early receives what came after
// the proxy's answer: the first bytes of the site's own.
bool OpenTunnel(EngineSocket* socket, const std::string& host, int port,
                const HttpProxySettings& proxy, std::string* early) {
  // The CONNECT line and the Host header both carry host:port; the proxy credentials are sent only
  // here, to the proxy.
  const std::string authority = host + ":" + std::to_string(port);
  const std::string text = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
                           GetProxyCredentialHeaders(proxy) + "\r\n";
  const int length = static_cast<int>(text.size());
  if (SendAll(socket, text.data(), length) != length) return false;
  std::string reply;
  char chunk[1024];
  const int64_t deadline = EngineClock().NowMs() + kTunnelLimitMs;
  size_t end = std::string::npos;
  // Reads until the blank line that ends the proxy's header. The size limit, the deadline or a
  // receive error stops the loop with end still at npos, which leaves the status at 0.
  while ((end = reply.find("\r\n\r\n")) == std::string::npos) {
    if (reply.size() > kTunnelReplyMax || EngineClock().NowMs() >= deadline) break;
    const int got = SocketReceive(socket, 0, 100000, chunk, sizeof chunk);
    if (got < 0) break;
    reply.append(chunk, static_cast<size_t>(got));
  }
  int status = 0;
  // The status is the number after the first space, read only when the reply starts with "HTTP/"
  // and that space lies within the header. Example: "HTTP/1.1 200 Connection established" gives
  // 200, and any 2xx opens the tunnel.
  if (end != std::string::npos && base::StartsWithNoCase(reply, "HTTP/")) {
    const size_t blank = reply.find(' ');
    if (blank != std::string::npos && blank < end) {
      status =
          static_cast<int>(base::LeadingDecimal(std::string_view(reply).substr(blank + 1), 0, 999));
    }
  }
  if (status / 100 != 2) {
    LogPrintf("Proxy refused the tunnel to %s (%d)\n", base::LogSafe(authority).c_str(), status);
    return false;
  }
  *early = reply.substr(end + 4);
  return true;
}

// One request's connection: plain, or TLS over a direct connection or a
// proxy's tunnel. `request_proxy` is what the request text is written for.
struct Connection {
  EngineSocketPtr socket;
  std::unique_ptr<TlsClientSession> tls;
  HttpProxySettings request_proxy;

  int Send(const std::string& text) {
    const int length = static_cast<int>(text.size());
    return tls ? tls->Send(text.data(), length) : SendAll(socket.get(), text.data(), length);
  }
  int Receive(char* buffer, int size, int wait_us) {
    return tls ? tls->Receive(buffer, size, wait_us)
               : SocketReceive(socket.get(), 0, wait_us, buffer, size);
  }
};

// A plain site connects through HttpConnect, and its request is written for the current proxy in
// absolute form. An https site connects directly or through a CONNECT tunnel.
bool Connect(const HttpSite& site, Connection* c) {
  const int port = site.port;
  if (!site.https) {
    c->request_proxy = CurrentProxySettings();
    c->socket.reset(HttpConnect(site.host.c_str(), port, nullptr, 0, 0));
    return c->socket != nullptr;
  }
  // Inside the tunnel the request goes to the site itself: origin-form
  // target, and the proxy's credentials stay with the proxy.
  const HttpProxySettings proxy = CurrentProxySettings();
  c->request_proxy = HttpProxySettings{};
  std::string early;
  if (proxy.host.empty()) {
    c->socket.reset(TcpConnect(site.host.c_str(), port, nullptr, 0, 0));
    if (!c->socket) return false;
  } else {
    // As for plain requests: a run that checks its targets checks the site
    // before the proxy is reached, and the tunnel names the checked address
    // (the certificate is still checked against the name).
    const std::string tunnel_host = ProxyTargetHost(site.host);
    // A name that does not resolve ends the attempt before the proxy is contacted.
    if (tunnel_host.empty()) return false;
    c->socket.reset(
        TcpConnectToProxy(proxy.host.c_str(), proxy.port == 0 ? 80 : proxy.port, nullptr, 0, 0));
    if (!c->socket || !OpenTunnel(c->socket.get(), tunnel_host, port, proxy, &early)) return false;
  }
  // TLS starts over the raw socket with the site's name, given any bytes the proxy sent after its
  // answer.
  c->tls = StartTlsClient(c->socket.get(), site.host, early);
  return c->tls != nullptr;
}

// "host:port" of a request, fit for the log.
std::string LogAuthority(const std::string& host, int port) {
  return base::LogSafe(host, 100) + ":" + std::to_string(port);
}

// The characters SameSiteRedirectPath accepts before a ':' as a scheme name: letters, digits, '+',
// '-' and '.'.
bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// A GET sequence. bound: only redirects that stay on the site are followed
// (and https is possible); otherwise the client's classic redirect rules.
int GetSequence(HttpSite site, const char* path, HttpBodyCallback callback, void* user_data,
                int collect, HttpResponse* summary, int deadline_ms, size_t max_body, bool bound) {
  // self is filled in just after construction so the body callback can give the user's callback
  // the parser's own state.
  HttpResponseParser* self = nullptr;
  HttpResponseParser parser(
      collect != 0,
      [&self, callback, user_data](const char* d, size_t n) {
        if (callback) callback(d, static_cast<int>(n), user_data, &self->state());
      },
      max_body);
  self = &parser;
  HttpResponse& state = parser.state();
  // A non-positive deadline means kHttpDefaultDeadlineMs. It is measured from created_tick across
  // the whole sequence, redirects included.
  StartRequestState(&state, site.host.c_str(), callback, user_data,
                    deadline_ms > 0 ? deadline_ms : kHttpDefaultDeadlineMs);
  // A host failing IsHostName gets no connection; the caller gets 0 and the summary of an unsent
  // request.
  if (!base::IsHostName(site.host)) {
    LogPrintf("Request to an invalid host name refused: %s\n", base::LogSafe(site.host).c_str());
    if (summary) *summary = state;
    return 0;
  }

  std::string current_path = path ? path : "";
  std::vector<char> buffer(kGetChunk + 1);
  const int64_t idle_limit = g_idle_limit_ms.load(std::memory_order_relaxed);

  // request counts the connections made, starting at 1, so the limit check after a redirect
  // compares connections already made against kHttpMaxRequests.
  for (int request = 1;; ++request) {
    Connection connection;
    const bool connected = Connect(site, &connection);
    // Overwritten on every attempt, so after redirects it measures from the start of the sequence
    // to the last connect.
    state.connect_time = static_cast<int>(EngineClock().NowMs() - state.created_tick);
    if (!connected) break;

    std::string text = BuildGetRequest(site.host.c_str(), site.port, current_path.c_str(),
                                       connection.request_proxy);
    SetSocketBlocking(connection.socket.get(), 1);
    if (connection.Send(text) == static_cast<int>(text.size())) {
      int64_t last_data = EngineClock().NowMs();
      for (;;) {
        // The loop ends on a closed connection, a complete response, the sequence deadline, or
        // idle_limit ms without new bytes. A receive that brings nothing leaves last_data alone,
        // so idle time builds up.
        int got = connection.Receive(buffer.data(), kGetChunk, 30000);
        int64_t now = EngineClock().NowMs();
        if (got < 0) {
          parser.ConnectionClosed();
          break;
        }
        if (got > 0) {
          parser.Feed(buffer.data(), static_cast<size_t>(got), now);
          // Stored after every chunk, so a redirect's cookie is in the jar before the next
          // request's Cookie header is built.
          StoreCookies(&parser);
          last_data = now;
        }
        if (state.complete()) break;
        if (now - state.created_tick >= state.deadline) break;
        if (now - last_data >= idle_limit) break;
      }
    }
    // Closes the connection before any redirect; every request in the sequence gets a fresh one.
    connection = Connection{};

    // Only a 3xx with a redirect target keeps the sequence going.
    if (state.status / 100 != 3 || state.redirect_target.empty()) break;
    if (bound) {
      const std::string location =
          (state.redirect_has_scheme ? "http:/" : "") + state.redirect_target;
      const std::optional<std::string> next = SameSiteRedirectPath(site, current_path, location);
      if (!next) {
        LogPrintf("Redirect away from %s not followed\n",
                  LogAuthority(site.host, site.port).c_str());
        // The refusal is recorded in flags, and the caller still gets the 3xx status.
        state.flags |= kHttpRedirectRefused;
        break;
      }
      // The request limit and deadline are checked only after the target is accepted, so a refused
      // redirect is flagged even on the last allowed request.
      if (request >= kHttpMaxRequests) break;
      if (EngineClock().NowMs() - state.created_tick >= state.deadline) break;
      LogPrintf("Redirecting to %s\n", LogAuthority(site.host, site.port).c_str());
      current_path = *next;
    } else {
      // The unbound path has no TLS, so an https target ends the sequence with the 3xx status.
      if (base::StartsWithNoCase(state.redirect_target, "https")) {
        LogText("Cannot redirect to an https address. HTTPS not supported\n");
        break;
      }
      if (request >= kHttpMaxRequests) break;
      if (EngineClock().NowMs() - state.created_tick >= state.deadline) break;
      ApplyRedirect(state, &site.host, &site.port, &current_path);
      // The host came from the server's answer: it meets the same rule.
      if (!base::IsHostName(site.host)) {
        LogText("Redirect to an invalid host name refused\n");
        break;
      }
      LogPrintf("Redirecting to %s\n", LogAuthority(site.host, site.port).c_str());
      // Cookies belong to the host that set them.
      state.host = site.host;
    }
    parser.ResetForNextResponse();
    ++state.redirects;
  }

  if (summary) *summary = state;
  return state.status;
}

}  // namespace

std::optional<std::string> SameSiteRedirectPath(const HttpSite& site, std::string_view path,
                                                std::string_view location) {
  // The fragment is dropped before anything else is looked at.
  std::string_view loc = location.substr(0, location.find('#'));
  std::string_view rest;
  bool https = site.https;
  bool has_authority = false;
  if (base::StartsWithNoCase(loc, "http://")) {
    https = false;
    has_authority = true;
    rest = loc.substr(7);
  } else if (base::StartsWithNoCase(loc, "https://")) {
    https = true;
    has_authority = true;
    rest = loc.substr(8);
  } else if (loc.starts_with("//")) {
    has_authority = true;
    rest = loc.substr(2);
  } else {
    // "name:..." before any '/' or '?' is a URL of some other scheme.
    const size_t colon = loc.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        std::all_of(loc.begin(), loc.begin() + static_cast<std::ptrdiff_t>(colon), IsSchemeChar)) {
      return std::nullopt;
    }
  }
  std::string target;
  if (has_authority) {
    // The authority ends at the first '/' or '?', whichever comes first, or runs to the end when
    // there is neither.
    const size_t end = std::min(rest.find('/'), rest.find('?'));
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    int port = DefaultPort(https);
    // A ':' counts as the port separator only when no ']' follows it, so an IPv6 literal such as
    // "[::1]" keeps its colons.
    if (const size_t colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      const std::string_view digits = authority.substr(colon + 1);
      const auto value = base::ExactDecimal(digits, 0, 99999);
      if (digits.size() > 5 || !value || *value < 1 || *value > 65535) return std::nullopt;
      port = static_cast<int>(*value);
      authority = authority.substr(0, colon);
    }
    // A site port of 0 compares as its scheme's default.
    const int site_port = site.port != 0 ? site.port : DefaultPort(site.https);
    if (https != site.https || port != site_port || !base::EqualsNoCase(authority, site.host))
      return std::nullopt;
    target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    // A query right after the authority gets a leading '/', so "?q" becomes "/?q".
    if (target.front() == '?') target.insert(target.begin(), '/');
  } else if (loc.starts_with('/')) {
    target = loc;
  } else {
    // A relative reference replaces the last segment of the current path, query ignored; a path
    // with no '/' resolves against "/".
    const std::string_view current = path.substr(0, path.find('?'));
    const size_t slash = current.rfind('/');
    target = slash == std::string_view::npos ? "/" : std::string(current.substr(0, slash + 1));
    target += loc;
  }
  std::string out;
  // Every byte at or below space and every byte from 0x7F up is percent-encoded, so the path
  // cannot break the request line.
  for (const char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      base::AppendPercentByte(&out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

int HttpGetSite(const HttpSite& site, const char* path, HttpBodyCallback callback, void* user_data,
                int collect, HttpResponse* summary, int deadline_ms, size_t max_body) {
  HttpSite bound = site;
  // A zero port becomes the scheme's default first, so the request text and the same-site check
  // both work with a concrete port.
  if (bound.port == 0) bound.port = DefaultPort(bound.https);
  return GetSequence(std::move(bound), path, callback, user_data, collect, summary, deadline_ms,
                     max_body, true);
}

int HttpGetUrl(const char* host, int port, const char* path, HttpBodyCallback callback,
               void* user_data, int collect, HttpResponse* summary, int deadline_ms,
               size_t max_body) {
  // The unbound form is plain HTTP only; a null host becomes empty and is refused by the host
  // check.
  return GetSequence(HttpSite{false, host ? host : "", port}, path, callback, user_data, collect,
                     summary, deadline_ms, max_body, false);
}

// Splits at the first ':'. The port defaults to 80 and keeps it when the text after ':' has no
// digits, is 0, or would exceed 65535. Example: "h:8080" gives 8080, while "h:70000" and "h:" give
// 80.
void SplitHostPort(const char* host_text, std::string* host, int* port) {
  std::string text = host_text ? host_text : "";
  *port = 80;
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *host = text;
    return;
  }
  *host = text.substr(0, colon);
  // A number that is no port keeps the default rather than wrapping around.
  const base::DecimalScan value =
      base::ScanDecimal(std::string_view(text).substr(colon + 1), 0, 65535, base::kDigitsOnly);
  if (value.digits && !value.clamped && value.value > 0) *port = static_cast<int>(value.value);
}

int HttpGet(const char* host_text, const char* path, HttpBodyCallback callback, void* user_data,
            int collect, HttpResponse* summary, size_t max_body) {
  std::string host;
  int port = 80;
  SplitHostPort(host_text, &host, &port);
  // Deadline 0 selects the default deadline inside GetSequence.
  return HttpGetUrl(host.c_str(), port, path, callback, user_data, collect, summary, 0, max_body);
}

int HttpGet(const char* host_text, const char* path, HttpBodyCallback callback, void* user_data) {
  return HttpGet(host_text, path, callback, user_data, 1, nullptr);
}

int HttpGet(const char* host, int port, const char* path, HttpBodyCallback callback,
            void* user_data) {
  return HttpGetUrl(host, port, path, callback, user_data, 1, nullptr, 0);
}

// The writer is called twice. First it gets a null socket and returns the content length, a
// negative one counting as 0. Then it gets the socket, writes the body and returns the bytes
// written. A mismatch is only logged. The POST follows no redirects and has no TLS.
int HttpPostUrl(const char* host, int port, const char* path, HttpBodyWriter writer,
                HttpBodyCallback callback, void* user_data, HttpResponse* summary,
                size_t max_body) {
  HttpResponseParser* self = nullptr;
  HttpResponseParser parser(
      true,
      [&self, callback, user_data](const char* d, size_t n) {
        if (callback) callback(d, static_cast<int>(n), user_data, &self->state());
      },
      max_body);
  self = &parser;
  HttpResponse& state = parser.state();
  StartRequestState(&state, host, callback, user_data, kPostReplyLimitMs);
  if (!base::IsHostName(state.host)) {
    LogPrintf("Request to an invalid host name refused: %s\n", base::LogSafe(state.host).c_str());
    if (summary) *summary = state;
    return 0;
  }

  int signal = 0;
  int quality = 0;
  GetWifiInfo(&signal, &quality);
  int content_length = writer ? writer(nullptr, user_data) : 0;
  if (content_length < 0) content_length = 0;

  EngineSocketPtr socket(HttpConnect(state.host.c_str(), port, nullptr, 0, 0));
  state.connect_time = static_cast<int>(EngineClock().NowMs() - state.created_tick);
  if (!socket) {
    if (summary) *summary = state;
    return 0;
  }

  std::string text = BuildPostRequest(state.host.c_str(), port, path, content_length);
  int length = static_cast<int>(text.size());
  int written = 0;
  bool header_sent = SendAll(socket.get(), text.data(), length) == length;
  // The body is written only after the whole header went out.
  if (header_sent && writer) written = writer(socket.get(), user_data);
  state.sent_tick = EngineClock().NowMs();

  std::vector<char> buffer(kPostChunk + 1);
  // Polls until the response is complete, the socket is marked failed, the server closes, or 60 s
  // pass after sending. It sleeps 2 ms between polls while the response is unfinished.
  while (header_sent && !socket->failed.load(std::memory_order_relaxed) && !state.complete()) {
    if (EngineClock().NowMs() - state.sent_tick >= kPostReplyLimitMs) break;
    int got = SocketReceive(socket.get(), 0, 30000, buffer.data(), kPostChunk);
    if (got < 0) {
      parser.ConnectionClosed();
      break;
    }
    if (got > 0) {
      parser.Feed(buffer.data(), static_cast<size_t>(got), EngineClock().NowMs());
      StoreCookies(&parser);
    }
    if (!state.complete()) EngineClock().SleepMs(2);
  }
  socket.reset();

  if (written != content_length)
    LogPrintf("Failed to send content [%d of %d]\n", written, content_length);
  if (summary) *summary = state;
  return state.status;
}

int HttpPost(const char* host_text, const char* path, HttpBodyWriter writer,
             HttpBodyCallback callback, void* user_data, HttpResponse* summary, size_t max_body) {
  std::string host;
  int port = 80;
  SplitHostPort(host_text, &host, &port);
  return HttpPostUrl(host.c_str(), port, path, writer, callback, user_data, summary, max_body);
}

void LogHttpResult(const char* message, int code) {
  // Status 0 is what the request calls return when no response arrived, hence the extra note.
  LogPrintf("%s Result Code: %d.%s\n", message ? message : "", code,
            code == 0 ? " ** No response from server **" : "");
}

void SetHttpIdleLimitMs(int ms) {
  // Zero or a negative value restores kHttpDefaultIdleLimitMs.
  g_idle_limit_ms.store(ms > 0 ? ms : kHttpDefaultIdleLimitMs, std::memory_order_relaxed);
}

}  // namespace ombrel::engine
