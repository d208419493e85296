#include "engine/core/http_client.h"

#include <atomic>
#include <cctype>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/text_case.h"
#include "engine/core/encoding.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/run_info.h"
#include "engine/core/target_gate.h"
#include "platform/clock.h"

namespace ombrel::engine {
namespace {

std::atomic<int> g_idle_limit_ms{kHttpDefaultIdleLimitMs};

constexpr int kGetChunk = 10000;
constexpr int kPostChunk = 199;
constexpr int kPostReplyLimitMs = 60000;

// Host and path go into the header block verbatim; a line break in either
// would let the caller's text forge headers.
std::string WithoutLineBreaks(const char* text) {
  std::string out;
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
  if (clean_path.empty() || clean_path.front() != '/') text += '/';
  text += clean_path;
  text +=
      " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 "
      "(Quillon)\r\n";
  text += "Host: ";
  text += host;
  text += "\r\n";
  text += GetProxyCredentialHeaders(proxy);
  if (auto uid = GlobalCookieJar().Lookup(host, EngineClock().NowMs())) {
    text += "Cookie: uid=";
    text += *uid;
    text += "\r\n";
  }
  return text;
}

void StoreCookies(HttpResponseParser* parser) {
  for (const std::string& uid : parser->TakeUidCookies())
    GlobalCookieJar().Store(parser->state().host, uid, EngineClock().NowMs());
}

// Where a redirect goes: a new host (with an optional port) and path, or a
// path on the same host.
void ApplyRedirect(const HttpResponse& state, std::string* host, int* port, std::string* path) {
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
    if (digits.size() <= 5 && value && *value > 0 && *value <= 65535)
      *port = static_cast<int>(*value);
    host_part = host_part.substr(0, colon);
  }
  host->assign(host_part);
  path->assign(slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1));
}

}  // namespace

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

CookieJar& GlobalCookieJar() {
  static CookieJar jar;
  return jar;
}

std::string GetProxyCredentialHeaders(const HttpProxySettings& proxy) {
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
  state->host = host ? host : "";
  state->callback = callback;
  state->user_data = user_data;
  state->created_tick = EngineClock().NowMs();
  state->deadline = deadline_ms;
}

}  // namespace

int HttpGetUrl(const char* host, int port, const char* path, HttpBodyCallback callback,
               void* user_data, int collect, HttpResponse* summary, int deadline_ms,
               size_t max_body) {
  HttpResponseParser* self = nullptr;
  HttpResponseParser parser(
      collect != 0,
      [&self, callback, user_data](const char* d, size_t n) {
        if (callback) callback(d, static_cast<int>(n), user_data, &self->state());
      },
      max_body);
  self = &parser;
  HttpResponse& state = parser.state();
  StartRequestState(&state, host, callback, user_data,
                    deadline_ms > 0 ? deadline_ms : kHttpDefaultDeadlineMs);

  std::string current_host = state.host;
  std::string current_path = path ? path : "";
  std::vector<char> buffer(kGetChunk + 1);
  const int64_t idle_limit = g_idle_limit_ms.load(std::memory_order_relaxed);

  for (int request = 1;; ++request) {
    EngineSocketPtr socket(HttpConnect(current_host.c_str(), port, nullptr, 0, 0));
    state.connect_time = static_cast<int>(EngineClock().NowMs() - state.created_tick);
    if (!socket) break;

    std::string text = BuildGetRequest(current_host.c_str(), port, current_path.c_str());
    SetSocketBlocking(socket.get(), 1);
    int length = static_cast<int>(text.size());
    if (SendAll(socket.get(), text.data(), length) == length) {
      int64_t last_data = EngineClock().NowMs();
      for (;;) {
        int got = SocketReceive(socket.get(), 0, 30000, buffer.data(), kGetChunk);
        int64_t now = EngineClock().NowMs();
        if (got < 0) {
          parser.ConnectionClosed();
          break;
        }
        if (got > 0) {
          parser.Feed(buffer.data(), static_cast<size_t>(got), now);
          StoreCookies(&parser);
          last_data = now;
        }
        if (state.complete()) break;
        if (now - state.created_tick >= state.deadline) break;
        if (now - last_data >= idle_limit) break;
      }
    }
    socket.reset();

    if (state.status / 100 != 3 || state.redirect_target.empty()) break;
    if (base::StartsWithNoCase(state.redirect_target, "https")) {
      LogPrintf("Cannot redirect to %s. HTTPS not supported\n", state.redirect_target.c_str());
      break;
    }
    if (request >= kHttpMaxRequests) break;
    if (EngineClock().NowMs() - state.created_tick >= state.deadline) break;
    LogPrintf("Redirecting to %s\n", state.redirect_target.c_str());
    ApplyRedirect(state, &current_host, &port, &current_path);
    // Cookies belong to the host that set them.
    state.host = current_host;
    parser.ResetForNextResponse();
    ++state.redirects;
  }

  if (summary) *summary = state;
  return state.status;
}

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
  return HttpGetUrl(host.c_str(), port, path, callback, user_data, collect, summary, 0, max_body);
}

int HttpGet(const char* host_text, const char* path, HttpBodyCallback callback, void* user_data) {
  return HttpGet(host_text, path, callback, user_data, 1, nullptr);
}

int HttpGet(const char* host, int port, const char* path, HttpBodyCallback callback,
            void* user_data) {
  return HttpGetUrl(host, port, path, callback, user_data, 1, nullptr, 0);
}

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
  if (header_sent && writer) written = writer(socket.get(), user_data);
  state.sent_tick = EngineClock().NowMs();

  std::vector<char> buffer(kPostChunk + 1);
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
  LogPrintf("%s Result Code: %d.%s\n", message ? message : "", code,
            code == 0 ? " ** No response from server **" : "");
}

void SetHttpIdleLimitMs(int ms) {
  g_idle_limit_ms.store(ms > 0 ? ms : kHttpDefaultIdleLimitMs, std::memory_order_relaxed);
}

}  // namespace ombrel::engine
