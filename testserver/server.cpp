// The core of the test server: its HTTP connections and what they answer
// themselves (configuration, tickets, reports, pages, static files), and how
// the server starts its services and stops.

#include "testserver/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include <openssl/crypto.h>

#include "base/decimal.h"
#include "base/text_case.h"
#include "platform/clock.h"
#include "protocol/server_protocol.h"
#include "testserver/form_codec.h"
#include "testserver/http_message.h"
#include "testserver/report_answer.h"
#include "testserver/report_body.h"
#include "testserver/server_internal.h"
#include "testserver/store_worker.h"
#include "testserver/web_text.h"

namespace ombrel::testserver {

namespace proto = protocol::server;

namespace {

constexpr size_t kStaticChunk = 64 * 1024;
constexpr int kDefaultApiLimit = 50;
constexpr int kMaxApiLimit = 1000;
// How often an answer that waits for room in its budget asks again.
constexpr int64_t kAnswerWaitMs = 20;
// The longest a connection waits for the report store to do its work.
constexpr int64_t kStoreWaitMs = 30000;

// Equal without telling, by the time taken, how much of a secret matched.
bool SameSecret(std::string_view given, std::string_view secret) {
  return !secret.empty() && given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// The target as the log shows it: the values of the operator's token and
// of report keys are not written down.
std::string WithoutSecrets(std::string target) {
  for (const std::string_view name : {"admin=", "key="}) {
    size_t at = 0;
    while ((at = target.find(name, at)) != std::string::npos) {
      const bool starts = at > 0 && (target[at - 1] == '?' || target[at - 1] == '&');
      at += name.size();
      if (!starts) continue;
      const size_t end = std::min(target.find('&', at), target.size());
      target.replace(at, end - at, "-");
    }
  }
  return target;
}

std::string WithSlash(std::string_view path) {
  return path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
}

const std::string& ConfigPath() {
  static const std::string p = WithSlash(proto::kConfigPath);
  return p;
}
const std::string& DigestPath() {
  static const std::string p = WithSlash(proto::kAccessDigestPath);
  return p;
}
const std::string& AcmCapsPath() {
  static const std::string p = WithSlash(proto::kAcmCapsPath);
  return p;
}
const std::string& TicketPath() {
  static const std::string p = WithSlash(proto::kTicketPath);
  return p;
}
const std::string& ReportPath() {
  static const std::string p = WithSlash(proto::kReportPath);
  return p;
}

std::string ContentTypeFor(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

class HttpConnection final : public HttpExchange,
                             public ReportReader,
                             public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(Server::Impl& s, tcp::socket socket, std::string peer)
      : s_(s),
        socket_(std::move(socket)),
        timer_(s.keeper),
        parser_(s.opts.limits.max_head_bytes),
        peer_(std::move(peer)) {
    s_.http_peers.Add(peer_);
  }
  ~HttpConnection() {
    s_.http_peers.Remove(peer_);
    in_store_ = false;  // a job dropped unrun when the server stops
    ReleaseBody();
    answer_.reset();
    ReleaseAnswer();
  }

  void Start() {
    ArmTimer(s_.opts.limits.header_timeout_ms);
    Read();
  }

  // ----- what a service's route sees -----

  const HttpRequest& request() const override { return req_; }
  const std::string& peer() const override { return peer_; }
  void CloseAfterResponse() override { keep_alive_ = false; }

  void Defer(int64_t ms, std::function<void()> again) override {
    state_ = State::kBusy;
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait(
        [self = shared_from_this(), again = std::move(again)](const asio::error_code& ec) {
          if (ec || self->state_ == State::kClosed) return;
          again();
        });
  }

  Taken TakeOver() override {
    state_ = State::kClosed;
    timer_.cancel();
    return Taken{std::move(socket_), std::move(in_)};
  }

 private:
  enum class State { kHead, kBody, kBusy, kClosed };

  void ArmTimer(int64_t ms) {
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      self->OnTimeout();
    });
  }

  void OnTimeout() {
    // A body that stopped coming gives its bytes back at once, not after the
    // answer has gone out.
    ReleaseBody();
    if (state_ == State::kHead && in_.empty()) return Close();  // idle keep-alive or silent
    if (state_ == State::kHead || state_ == State::kBody) {
      keep_alive_ = false;
      return Respond(408, "text/plain", "request timed out\n");
    }
    Close();
  }

  void Read() {
    if (reading_ || state_ == State::kClosed) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                              self->reading_ = false;
                              if (ec) return self->Close();
                              if (self->state_ == State::kClosed) return;
                              if (self->lingering_) return self->Read();  // dropped
                              self->in_.append(self->buf_.data(), n);
                              self->Process();
                            });
  }

  void Process() {
    if (state_ == State::kHead) {
      size_t consumed = 0;
      req_ = HttpRequest{};
      switch (parser_.Parse(in_, &req_, &consumed, &scan_)) {
        case ParseStatus::kNeedMore:
          return Read();
        case ParseStatus::kBad:
          return Refuse(400, "malformed request\n");
        case ParseStatus::kTooLarge:
          return Refuse(431, "request head too large\n");
        case ParseStatus::kNotImplemented:
          return Refuse(501, "transfer coding not implemented; send chunks or Content-Length\n");
        case ParseStatus::kDone:
          break;
      }
      in_.erase(0, consumed);
      scan_ = HeadScan{};
      keep_alive_ = req_.keep_alive && ++requests_ < 100;
      return Dispatch();
    }
    if (state_ == State::kBody && chunks_) return ProcessChunks();
    if (state_ == State::kBody) {
      // The budget is charged with what has arrived, never with what a client
      // only announced: a client that announces much and sends little holds
      // little.
      if (!ChargeBody(std::min(in_.size(), body_length_))) {
        ReleaseBody();
        keep_alive_ = false;
        return Respond(503, "text/plain", "busy, try again\n", {{"Retry-After", "5"}});
      }
      if (in_.size() >= body_length_) {
        std::string body = in_.substr(0, body_length_);
        in_.erase(0, body_length_);
        return StoreReport(std::move(body));
      }
      // Each byte buys the idle time again, but never past the whole body's.
      const int64_t left = body_deadline_ms_ - s_.clk->NowMs();
      ArmTimer(std::max<int64_t>(0, std::min(s_.opts.limits.body_idle_timeout_ms, left)));
      return Read();
    }
  }

  // A chunked report body: decoded as it arrives, within the same budgets
  // and time limits as one with a length.
  void ProcessChunks() {
    size_t used = 0;
    const ChunkedDecoder::Status status = chunks_->Feed(in_, &body_, &used);
    in_.erase(0, used);
    switch (status) {
      case ChunkedDecoder::Status::kBad:
        ReleaseBody();
        keep_alive_ = false;
        return Respond(400, "text/plain", "malformed chunked body\n");
      case ChunkedDecoder::Status::kTooLarge:
        ReleaseBody();
        keep_alive_ = false;
        return Respond(413, "text/plain", "report too large\n");
      case ChunkedDecoder::Status::kDone:
      case ChunkedDecoder::Status::kNeedMore:
        break;
    }
    if (!ChargeBody(body_.size())) {
      ReleaseBody();
      keep_alive_ = false;
      return Respond(503, "text/plain", "busy, try again\n", {{"Retry-After", "5"}});
    }
    if (status == ChunkedDecoder::Status::kDone) {
      chunks_.reset();
      return StoreReport(std::exchange(body_, std::string()));
    }
    const int64_t left = body_deadline_ms_ - s_.clk->NowMs();
    ArmTimer(std::max<int64_t>(0, std::min(s_.opts.limits.body_idle_timeout_ms, left)));
    Read();
  }

  // Answers and closes: after a malformed head nothing that follows can be
  // trusted to start a request.
  void Refuse(int status, std::string_view text) {
    keep_alive_ = false;
    req_.method = "?";
    req_.target = LogSafe(in_.substr(0, in_.find('\n')), 60);
    Respond(status, "text/plain", std::string(text));
  }

  void Dispatch() {
    const std::string& path = req_.path;
    const std::string& method = req_.method;
    const bool get = method == "GET" || method == "HEAD";
    const uint64_t body = req_.content_length.value_or(0);
    const auto route = s_.routes.find(path);
    const bool report = path == ReportPath();
    const bool post_route =
        report || (route != s_.routes.end() && route->second.method == HttpRoute::Method::kPost);
    // Only the report and the services' POST routes read a body, and only the
    // report reads chunks; a body anywhere else is not read, so the
    // connection cannot serve another request after it.
    if (body > 0 && !(method == "POST" && post_route)) keep_alive_ = false;
    if (req_.chunked && !(method == "POST" && report)) keep_alive_ = false;

    if (post_route && method != "POST") return MethodNotAllowed("POST");
    if (report) return BeginReport();
    if (!post_route && !get) {
      if (method == "POST") return MethodNotAllowed("GET, HEAD");
      keep_alive_ = false;
      return Respond(501, "text/plain", "method not implemented\n");
    }
    if (path == ConfigPath()) return Respond(200, "text/plain", ConfigText());
    if (path == DigestPath()) return Respond(200, "text/plain", s_.access_digest + "\n");
    if (path == AcmCapsPath()) return Respond(200, "text/plain", AcmText());
    if (path == TicketPath()) return Ticket();
    if (path == proto::kSitePermissionPath) return MaySite();
    if (path == proto::kAgentLogPath) {
      s_.Log(peer_ + " agent log: " + LogSafe(UrlDecode(req_.query), 300));
      return Respond(200, "text/plain", "");
    }
    if (route != s_.routes.end()) return route->second.handler(shared_from_this());
    if (path == "/api/reports") return ApiList();
    if (path.rfind("/api/reports/", 0) == 0) return ApiOne(path.substr(13));
    if (path == "/reports" || path == "/reports/") return HtmlList();
    if (path.rfind("/reports/", 0) == 0) return HtmlOne(path.substr(9));
    // The agent's program updates: version file, program and signature.
    if (!s_.opts.updates_dir.empty() && path.rfind("/appupdates/", 0) == 0)
      return StaticFile(s_.opts.updates_dir, req_.path.substr(11));
    return StaticFile(s_.opts.web_dir, req_.path);
  }

  void MethodNotAllowed(std::string_view allow) {
    keep_alive_ = false;
    Respond(405, "text/plain", "method not allowed\n", {{"Allow", std::string(allow)}});
  }

  // ----- configuration and tickets -----

  std::string ConfigText() const {
    std::string t;
    std::vector<std::string> plugins;
    for (const auto& service : s_.services) {
      service->AppendConfig(peer_, &t);
      service->AppendPlugins(&plugins);
    }
    t += std::string(proto::kSpeedGroup) + std::string(proto::kKeyPlugins);
    for (size_t i = 0; i < plugins.size(); ++i) t += (i ? "," : "") + plugins[i];
    t += "\n";
    t += AcmText();
    return t;
  }

  // Version 0 tells agents not to ask for the TCP statistics.
  std::string AcmText() const {
    return std::string(proto::kKeyAcmVersion) + (s_.opts.tcp_metrics ? "1\n" : "0\n");
  }

  void Ticket() {
    const Options& o = s_.opts;
    if (!s_.ticket_book.Grant(peer_, s_.clk->NowMs(), o.max_tests,
                              o.limits.ticket_lease_ms + o.ticket_delay_ms)) {
      return Respond(200, "text/plain", std::string(proto::kTicketRefused) + "\n");
    }
    Respond(200, "text/plain",
            std::to_string(s_.next_ticket++) + proto::kTicketSeparator +
                std::to_string(o.ticket_delay_ms) + "\n");
  }

  // ----- site permission -----

  void MaySite() {
    // The agent compares the answer with the host text it sent, so the host
    // is echoed as it came; it is looked up decoded and without case.
    const auto raw = RawQueryValue(req_.query, "dh");
    if (!raw || raw->empty()) return Respond(400, "text/plain", "missing dh=\n");
    std::string host = UrlDecode(*raw);
    if (const size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    char answer = 'X';
    for (const AllowedSite& site : s_.opts.sites)
      if (site.host == host) answer = site.answer;
    Respond(200, "text/plain", FormEncode(std::string(*raw) + answer));
  }

  // ----- reports -----

  void BeginReport() {
    const Limits& l = s_.opts.limits;
    if (!req_.content_length && !req_.chunked) {
      keep_alive_ = false;
      return Respond(411, "text/plain", "Content-Length required\n");
    }
    const uint64_t len = req_.content_length.value_or(0);
    if (len > l.max_report_body) {
      keep_alive_ = false;
      return Respond(413, "text/plain", "report too large\n");
    }
    // Nothing is reserved for the announced length; while no room is left at
    // all, a body is refused before the client sends it.
    if ((len > 0 || req_.chunked) && s_.report_bodies.Full(peer_)) {
      keep_alive_ = false;
      return Respond(503, "text/plain", "busy, try again\n", {{"Retry-After", "5"}});
    }
    body_length_ = static_cast<size_t>(len);
    if (req_.chunked) chunks_.emplace(l.max_report_body);
    state_ = State::kBody;
    body_deadline_ms_ = s_.clk->NowMs() + l.body_total_timeout_ms;
    // HTTP/1.0 has no interim answers: such a client sends its body anyway.
    const auto expect = req_.Header("Expect");
    const bool body_to_come = req_.chunked || in_.size() < body_length_;
    if (expect && req_.minor_version >= 1 && body_to_come &&
        base::EqualsNoCase(*expect, "100-continue")) {
      // A client that waits for leave to send its body gets it at once.
      state_ = State::kBusy;
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      ArmTimer(l.body_idle_timeout_ms);
      asio::async_write(socket_, asio::buffer(out_),
                        [self = shared_from_this()](const asio::error_code& ec, size_t) {
                          if (ec) return self->Close();
                          self->state_ = State::kBody;
                          self->Process();
                        });
      return;
    }
    Process();
  }

  // Sets this body's charge to `total` received bytes; false, with nothing
  // changed, when more would pass the server's budget or this address's
  // share of it.
  bool ChargeBody(size_t total) { return s_.report_bodies.Set(peer_, &body_charged_, total); }
  // While the store works for this connection, what it charged stays
  // charged: the worker may still hold those bytes.
  void ReleaseBody() {
    if (in_store_) return;
    ChargeBody(0);
    chunks_.reset();
    body_.clear();
    body_.shrink_to_fit();
  }

  struct Stored {
    bool accepted = false;
    std::optional<StoredIds> ids;
  };

  void StoreReport(std::string raw) {
    state_ = State::kBusy;
    // What lets the tester, and nobody else but the operator, read it.
    std::string key = RandomHex(*s_.rnd, 32);
    // Parsed on the writer's thread too: a body of megabytes is a few
    // milliseconds of work. It stays charged until it is stored.
    AtStore(
        *s_.writer, false,
        [raw = std::move(raw), peer = peer_, at = UtcTimestamp(), key](ReportStore& store) {
          Stored stored;
          const auto body = raw.empty() ? std::nullopt : ParseReportBody(raw);
          if (!body) return stored;
          stored.accepted = true;
          stored.ids = store.Add(*body, raw, peer, at, key);
          return stored;
        },
        [this, key](std::optional<Stored> stored) {
          ReleaseBody();
          if (stored && !stored->accepted)
            return Respond(400, "text/plain", "report body not accepted\n");
          if (!stored || !stored->ids) return Respond(500, "text/plain", "report not stored\n");
          Respond(200, "text/plain",
                  "kvrid=" + std::to_string(stored->ids->report_id) +
                      "&testid=" + std::to_string(stored->ids->test_id) +
                      "&kvrkey=" + key);
        });
  }

  // ----- the store, away from the loop -----

  // Runs `work` with the store on `worker`'s thread, then `done` with its
  // result (nullopt when the work failed) here, unless the connection ended
  // meanwhile. A read for a connection that has ended is skipped; a report
  // that has arrived whole is stored all the same.
  template <typename Work, typename Done>
  void AtStore(StoreWorker& worker, bool skip_when_gone, Work work, Done done) {
    in_store_ = true;
    ArmTimer(kStoreWaitMs);
    worker.Run(
        [gone = gone_, skip_when_gone, work = std::move(work)](ReportStore& store) {
          if (skip_when_gone && gone->load()) return decltype(work(store)){};
          return work(store);
        },
        [self = shared_from_this(), done = std::move(done)](auto result) mutable {
          self->in_store_ = false;
          if (self->state_ == State::kClosed) {
            self->ReleaseBody();
            self->ReleaseAnswer();
            return;
          }
          done(std::move(result));
        });
  }

  // ReportReader, for the answer on its way
  void Older(int64_t below, ExtentDone done) override {
    AtStore(
        *s_.reader, true,
        [below](ReportStore& store) {
          bool failed = false;
          auto extent = store.Older(below, &failed);
          return std::make_pair(extent, failed);
        },
        [this, done = std::move(done)](
            std::optional<std::pair<std::optional<ReportExtent>, bool>> found) {
          if (!answer_) return;
          if (found) {
            done(found->first, found->second);
          } else {
            done(std::nullopt, true);
          }
          PumpAnswer();
        });
  }

  void Get(int64_t id, ReportDone done) override {
    AtStore(
        *s_.reader, true, [id](ReportStore& store) { return store.Get(id, false); },
        [this, done = std::move(done)](std::optional<std::optional<StoredReport>> report) {
          if (!answer_) return;
          done(report ? std::move(*report) : std::nullopt);
          PumpAnswer();
        });
  }

  std::optional<int> LimitParam() {
    const auto raw = RawQueryValue(req_.query, "limit");
    if (!raw) return kDefaultApiLimit;
    const std::string text = UrlDecode(*raw);
    const auto limit = base::ExactDecimal(text, 0, kMaxApiLimit);
    // Over six characters is a bad request, as it always was; a large value
    // that fits is cut to the maximum.
    if (text.size() > 6 || !limit) return std::nullopt;
    return static_cast<int>(*limit);
  }

  static std::optional<int64_t> IdParam(const std::string& text) {
    if (text.size() > 15) return std::nullopt;
    return base::ExactDecimal(text, 0, INT64_MAX);
  }

  // ----- who reads reports -----

  // The operator: from a listed address, or showing the token.
  bool Operator() const {
    const Options& o = s_.opts;
    if (std::find(o.admin_from.begin(), o.admin_from.end(), peer_) != o.admin_from.end())
      return true;
    if (s_.admin_token.empty()) return false;
    if (const auto auth = req_.Header("Authorization")) {
      std::string_view value = *auth;
      if (value.size() > 7 && base::EqualsNoCase(value.substr(0, 7), "Bearer "))
        return SameSecret(value.substr(7), s_.admin_token);
    }
    if (const auto raw = RawQueryValue(req_.query, "admin"))
      return SameSecret(UrlDecode(*raw), s_.admin_token);
    return false;
  }

  void OperatorOnly(ReportForm form) {
    const std::vector<std::pair<std::string, std::string>> challenge = {
        {"WWW-Authenticate", "Bearer realm=\"ombrel-testserver reports\""}};
    if (form == ReportForm::kJson)
      return Respond(401, "application/json", "{\"error\":\"operator only\"}\n", challenge);
    Respond(401, "text/plain", "The report listing is shown to the operator only.\n", challenge);
  }

  void ApiList() {
    if (!Operator()) return OperatorOnly(ReportForm::kJson);
    const auto limit = LimitParam();
    if (!limit) return Respond(400, "application/json", "{\"error\":\"bad limit\"}\n");
    StreamList(ReportForm::kJson, *limit);
  }

  void ApiOne(const std::string& id_text) {
    const auto id = IdParam(id_text);
    if (!id) return Respond(400, "application/json", "{\"error\":\"bad id\"}\n");
    StreamOne(ReportForm::kJson, *id);
  }

  void HtmlList() {
    if (!Operator()) return OperatorOnly(ReportForm::kHtml);
    const auto limit = LimitParam();
    if (!limit) return Respond(400, "text/plain", "bad limit\n");
    StreamList(ReportForm::kHtml, *limit);
  }

  void HtmlOne(const std::string& id_text) {
    const auto id = IdParam(id_text);
    if (!id) return Respond(400, "text/plain", "bad id\n");
    StreamOne(ReportForm::kHtml, *id);
  }

  // ----- answers made as the socket drains -----

  static std::string_view TypeOf(ReportForm form) {
    return form == ReportForm::kJson ? "application/json" : "text/html; charset=utf-8";
  }

  void Busy() {
    keep_alive_ = false;
    Respond(503, "text/plain", "busy, try again\n", {{"Retry-After", "5"}});
  }

  bool ChargeAnswer(size_t bytes) { return s_.report_answers.Set(peer_, &answer_charged_, bytes); }
  void ReleaseAnswer() {
    if (!in_store_) ChargeAnswer(0);
  }

  struct ListStart {
    std::optional<ReportExtent> newest;
    bool failed = false;
    int64_t total = 0;
  };

  void StreamList(ReportForm form, int limit) {
    state_ = State::kBusy;
    const bool html = form == ReportForm::kHtml;
    AtStore(
        *s_.reader, true,
        [html](ReportStore& store) {
          ListStart start;
          start.newest = store.Older(INT64_MAX, &start.failed);
          if (html && !start.failed) start.total = store.Count();
          return start;
        },
        [this, form, limit](std::optional<ListStart> start) {
          if (!start || start->failed)
            return Respond(500, "text/plain", "reports cannot be read\n");
          // The first report is charged before the head goes out: a server
          // with no room left says so while it still can.
          const auto& newest = start->newest;
          if (newest && limit > 0 && !ChargeAnswer(ReportAnswerCost(*newest, false))) return Busy();
          ReleaseAnswer();
          StreamAnswer(form,
                       MakeListAnswer(*this, form, limit, newest ? newest->id : 0, start->total,
                                      [this](size_t bytes) { return ChargeAnswer(bytes); }));
        });
  }

  void StreamOne(ReportForm form, int64_t id) {
    state_ = State::kBusy;
    // Anyone but the operator shows the report's key, and a report with a
    // key not shown is as missing as one never stored.
    const bool whole = Operator();
    std::string key;
    if (!whole) key = UrlDecode(RawQueryValue(req_.query, "key").value_or(""));
    AtStore(
        *s_.reader, true,
        [id](ReportStore& store) {
          bool failed = false;
          auto extent = store.Extent(id, &failed);
          return std::make_pair(extent, failed);
        },
        [this, form, id, whole,
         key](std::optional<std::pair<std::optional<ReportExtent>, bool>> found) {
          if (!found || found->second)
            return Respond(500, "text/plain", "reports cannot be read\n");
          if (found->first && !whole && !SameSecret(key, found->first->access_key))
            found->first.reset();
          if (!found->first) {
            if (form == ReportForm::kJson)
              return Respond(404, "application/json", "{\"error\":\"no such report\"}\n");
            return Respond(404, "text/html; charset=utf-8", NotFoundHtml("No such report."));
          }
          const bool raw = whole && form == ReportForm::kJson;
          if (!ChargeAnswer(ReportAnswerCost(*found->first, raw))) return Busy();
          AtStore(
              *s_.reader, true, [id, raw](ReportStore& store) { return store.Get(id, raw); },
              [this, form, whole, key](std::optional<std::optional<StoredReport>> report) {
                if (!report || !*report) {
                  ReleaseAnswer();
                  return Respond(500, "text/plain", "reports cannot be read\n");
                }
                StreamAnswer(form, MakeReportAnswer(std::move(**report), form, whole ? "" : key));
              });
        });
  }

  // The length is not known before the end: HTTP/1.1 clients get chunks,
  // HTTP/1.0 clients the body up to the close.
  void StreamAnswer(ReportForm form, std::unique_ptr<ReportAnswer> answer) {
    state_ = State::kBusy;
    chunked_ = req_.minor_version >= 1;
    if (!chunked_) keep_alive_ = false;
    std::vector<std::pair<std::string, std::string>> extra;
    if (chunked_) extra.emplace_back("Transfer-Encoding", "chunked");
    std::string head = ResponseHead(200, TypeOf(form), -1, keep_alive_, extra);
    if (req_.method == "HEAD") {
      ReleaseAnswer();
      LogRequest(200, 0);
      return Send(std::move(head));
    }
    answer_ = std::move(answer);
    answer_bytes_ = 0;
    wait_since_ms_ = -1;
    WriteAnswer(std::move(head), false);
  }

  void PumpAnswer() {
    if (!answer_) return;
    std::string piece;
    switch (answer_->Next(&piece)) {
      case ReportAnswer::Step::kPiece: {
        wait_since_ms_ = -1;
        answer_bytes_ += piece.size();
        if (!chunked_) return WriteAnswer(std::move(piece), false);
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return WriteAnswer(size + std::move(piece) + "\r\n", false);
      }
      case ReportAnswer::Step::kWait: {
        // Waiting for room counts as no progress, cut at the same limit as
        // a client that stops reading.
        const int64_t now = s_.clk->NowMs();
        if (wait_since_ms_ < 0) wait_since_ms_ = now;
        if (now - wait_since_ms_ >= s_.opts.limits.data_idle_timeout_ms) return EndAnswer(false);
        return Defer(kAnswerWaitMs, [this] { PumpAnswer(); });
      }
      case ReportAnswer::Step::kReading:
        return;  // the read's end asks again
      case ReportAnswer::Step::kDone:
        return EndAnswer(true);
      case ReportAnswer::Step::kFailed:
        // Without the last chunk (or with the connection cut short) the
        // client sees the answer is incomplete.
        s_.Log(peer_ + " reports cannot be read; answer cut");
        return EndAnswer(false);
    }
  }

  void EndAnswer(bool complete) {
    answer_.reset();
    ReleaseAnswer();
    LogRequest(200, answer_bytes_);
    if (!complete) return Close();
    if (!chunked_) return AfterResponse();
    WriteAnswer("0\r\n\r\n", true);
  }

  void WriteAnswer(std::string data, bool last) {
    out_ = std::move(data);
    // A client that stops taking the answer frees what it holds.
    ArmTimer(s_.opts.limits.data_idle_timeout_ms);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), last](const asio::error_code& ec, size_t) {
                        // Closed meanwhile (a time limit), though the write went out.
                        if (ec || self->state_ == State::kClosed) return self->Close();
                        if (last) return self->AfterResponse();
                        self->PumpAnswer();
                      });
  }

  // ----- static files -----

  void StaticFile(const std::string& folder, const std::string& url_path) {
    namespace fs = std::filesystem;
    const std::string decoded = UrlDecode(url_path);
    if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos)
      return Respond(400, "text/plain", "bad path\n");
    fs::path rel;
    size_t pos = 1;
    while (pos <= decoded.size()) {
      size_t end = decoded.find('/', pos);
      if (end == std::string::npos) end = decoded.size();
      const std::string part = decoded.substr(pos, end - pos);
      if (part == "..") return Respond(403, "text/plain", "forbidden\n");
      if (!part.empty() && part != ".") rel /= part;
      pos = end + 1;
    }
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(folder, ec);
    if (ec) return NotFound();
    fs::path file = fs::weakly_canonical(root / rel, ec);
    if (ec) return NotFound();
    if (fs::is_directory(file, ec)) file /= "index.html";
    // Symbolic links may not lead out of the web folder.
    const auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (r != root.end()) return Respond(403, "text/plain", "forbidden\n");
    if (!fs::is_regular_file(file, ec)) return NotFound();
    const uintmax_t size = fs::file_size(file, ec);
    if (ec) return NotFound();
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (!*stream) return NotFound();
    std::string head =
        ResponseHead(200, ContentTypeFor(file), static_cast<int64_t>(size), keep_alive_);
    LogRequest(200, size);
    state_ = State::kBusy;
    if (req_.method == "HEAD") return Send(std::move(head));
    SendFile(std::move(head), stream, size);
  }

  void NotFound() { Respond(404, "text/html; charset=utf-8", NotFoundHtml("Nothing here.")); }

  void SendFile(std::string head, std::shared_ptr<std::ifstream> stream, uintmax_t left) {
    out_ = std::move(head);
    const size_t n = static_cast<size_t>(std::min<uintmax_t>(left, kStaticChunk));
    const size_t at = out_.size();
    out_.resize(at + n);
    stream->read(out_.data() + at, static_cast<std::streamsize>(n));
    if (static_cast<size_t>(stream->gcount()) != n) return Close();  // file changed under us
    left -= n;
    ArmTimer(30000);
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this(), stream, left](const asio::error_code& ec, size_t) {
          if (ec) return self->Close();
          if (left > 0) return self->SendFile(std::string(), stream, left);
          self->AfterResponse();
        });
  }

  // ----- responses -----

  void LogRequest(int status, uintmax_t bytes) {
    s_.Log(peer_ + " \"" + req_.method + " " + LogSafe(WithoutSecrets(req_.target)) + "\" " +
           std::to_string(status) + " " + std::to_string(bytes));
  }

  void Respond(int status, std::string_view type, std::string body,
               const std::vector<std::pair<std::string, std::string>>& extra = {}) override {
    LogRequest(status, body.size());
    std::string out =
        ResponseHead(status, type, static_cast<int64_t>(body.size()), keep_alive_, extra);
    if (req_.method != "HEAD") out += body;
    Send(std::move(out));
  }

  void Send(std::string data) {
    state_ = State::kBusy;
    out_ = std::move(data);
    ArmTimer(30000);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        if (ec) return self->Close();
                        self->AfterResponse();
                      });
  }

  void AfterResponse() {
    out_.clear();
    out_.shrink_to_fit();
    if (!keep_alive_) {
      asio::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return Linger();
    }
    state_ = State::kHead;
    ArmTimer(s_.opts.limits.header_timeout_ms);
    if (!in_.empty()) return Process();  // a pipelined request
    Read();
  }

  // After the last response: drop what the client still sends, until it closes
  // or a short while passes, so that the response is not lost to a reset.
  void Linger() {
    state_ = State::kBusy;
    lingering_ = true;
    in_.clear();
    ArmTimer(2000);
    Read();
  }

  void Close() {
    ReleaseBody();
    if (answer_) {
      answer_.reset();
      LogRequest(200, answer_bytes_);  // what went out before it was cut
    }
    ReleaseAnswer();
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    gone_->store(true);
    CloseConnection(socket_, timer_);
  }

  Server::Impl& s_;
  tcp::socket socket_;
  Deadline timer_;
  RequestParser parser_;
  HeadScan scan_;
  std::string peer_;
  State state_ = State::kHead;
  bool reading_ = false;
  bool lingering_ = false;
  bool keep_alive_ = true;
  int requests_ = 0;
  std::string in_;
  std::string out_;
  HttpRequest req_;
  size_t body_length_ = 0;
  std::optional<ChunkedDecoder> chunks_;  // while a chunked body arrives
  std::string body_;                      // what the chunks have carried so far
  size_t body_charged_ = 0;               // bytes of the body received and not yet stored
  int64_t body_deadline_ms_ = 0;
  std::unique_ptr<ReportAnswer> answer_;
  size_t answer_charged_ = 0;  // bytes the answer holds, charged to the budget
  size_t answer_bytes_ = 0;
  int64_t wait_since_ms_ = -1;  // since when the answer waits for room
  bool in_store_ = false;       // a job of the store's is on its way for this connection
  // Tells the store's threads that the connection has ended.
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  bool chunked_ = false;
  std::array<char, 8192> buf_{};
};

}  // namespace

// Printable, bounded text for the request log.
std::string LogSafe(std::string_view text, size_t max) {
  std::string out;
  for (const char c : text.substr(0, max)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u >= 0x7F ? '?' : c);
  }
  if (text.size() > max) out += "...";
  return out;
}

Server::Impl::Impl(Options o, platform::Clock& c, RandomSource& r)
    : opts(std::move(o)), clk(&c), rnd(&r), access_digest(RandomHex(r, 40)) {}

Server::Impl::~Impl() {
  stopping = true;
  // Before anything their jobs hold goes: the connections in them end here.
  if (reader) reader->Stop();
  if (writer) writer->Stop();
  for (const auto& service : services) service->Stop();
}

void Server::Impl::Log(const std::string& line) {
  if (stopping) return;
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void Server::Impl::AddRoute(HttpRoute route) {
  std::string path = route.path;
  routes.insert_or_assign(std::move(path), std::move(route));
}

Listener* Server::Impl::Listen(std::string name, uint16_t port, int capacity,
                               std::function<int()> in_use, Listener::Handler handler,
                               std::string* error) {
  auto listener = std::make_unique<Listener>(loop, std::move(name), capacity, std::move(in_use),
                                             std::move(handler));
  if (!listener->Bind(opts.addr, port, error)) return nullptr;
  listeners.push_back(std::move(listener));
  return listeners.back().get();
}

void Server::Impl::Shutdown() {
  asio::error_code ignored;
  for (const auto& listener : listeners) listener->Close();
  signals.cancel(ignored);
  loop.stop();
}

Server::Server(Options options, platform::Clock& clock, RandomSource& random)
    : impl_(std::make_unique<Impl>(std::move(options), clock, random)) {}
Server::~Server() = default;

bool Server::Start(std::string* error) {
  Impl& s = *impl_;
  if (!s.opts.admin_token_file.empty()) {
    std::ifstream file(s.opts.admin_token_file, std::ios::binary);
    std::string token;
    if (file) std::getline(file, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    // A short token could be guessed through the many tries a server takes.
    if (token.size() < 16 || token.size() > 256) {
      *error = "cannot use the operator token in " + s.opts.admin_token_file +
               ": its first line must hold 16 to 256 characters";
      return false;
    }
    s.admin_token = std::move(token);
  }
  auto store = ReportStore::Open(s.opts.data_dir, error);
  if (!store) return false;
  auto reading = ReportStore::OpenReader(store->path(), error);
  if (!reading) return false;
  // Reports waiting to be stored are committed together, with one sync.
  s.writer = std::make_unique<StoreWorker>(s.loop, std::move(store), true);
  s.reader = std::make_unique<StoreWorker>(s.loop, std::move(reading));
  if (!s.Listen(
          "http", s.opts.http_port, s.opts.limits.max_http_connections,
          [&s] { return s.http_peers.total(); },
          [&s](tcp::socket socket) {
            std::string peer = PeerText(socket);
            if (s.http_peers.Of(peer) >= s.opts.limits.max_http_connections_per_address)
              return;  // closed unread, as at the cap
            std::make_shared<HttpConnection>(s, std::move(socket), std::move(peer))->Start();
          },
          error)) {
    return false;
  }
  s.services = MakeServices();
  for (const auto& service : s.services)
    if (!service->Start(s, error)) return false;
  for (const auto& listener : s.listeners) listener->Start();
  return true;
}

void Server::Run(bool handle_signals) {
  Impl& s = *impl_;
  if (handle_signals) {
    s.signals.add(SIGINT);
    s.signals.add(SIGTERM);
    s.signals.async_wait([&s](const asio::error_code& ec, int signo) {
      if (ec) return;
      s.Log(std::string("stopping on ") + (signo == SIGINT ? "SIGINT" : "SIGTERM"));
      s.Shutdown();
    });
  }
  // A handler that throws (out of memory, say) costs its own connection, not
  // the server: the loop goes on with the others.
  for (;;) {
    try {
      s.loop.run();
      return;
    } catch (const std::exception& e) {
      s.Log(std::string("error in a handler: ") + e.what());
    }
  }
}

void Server::Stop() {
  Impl* s = impl_.get();
  asio::post(s->loop, [s] { s->Shutdown(); });
}

void Server::ClockMoved() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> handled = done->get_future();
  impl_->keeper.Recheck([done] { done->set_value(); });
  // Bounded, in case the loop is not running.
  handled.wait_for(std::chrono::seconds(10));
}

uint16_t Server::port(std::string_view name) const {
  for (const auto& listener : impl_->listeners)
    if (listener->name() == name) return listener->port();
  return 0;
}

std::vector<std::string> Server::ListeningLines() const {
  std::vector<std::string> lines;
  for (const auto& listener : impl_->listeners) lines.push_back(listener->line());
  return lines;
}

}  // namespace ombrel::testserver
