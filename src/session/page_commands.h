#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/run_context.h"
#include "platform/clock.h"
#include "server/message_handler.h"
#include "session/message_format.h"
#include "session/site_consent.h"
#include "session/site_origin.h"

namespace ombrel::session {

// The version and build the test objects print in their audit titles. Both 0
// until a page's first version request.
extern std::atomic<int> CurrentVersion;
extern std::atomic<int> CurrentBuild;

// Byte-wise form encoding: space becomes '+', letters, digits and '/' stay, every
// other byte becomes '%' and two upper-case hexadecimal digits. An empty text
// encodes (and decodes) to "Z".
std::string FormEncode(std::string_view text);
// The reverse: '+' is a space, '%' with two hexadecimal digits is that byte; a
// '%' without two digits after it is kept as it is.
std::string FormDecode(std::string_view text);

// What the agent knows about one page connection. Found by socket id; the
// fields are read and written by the connection's thread and by forwarding and
// test threads, so every one of them is atomic or guarded.
class CWebSocketSession {
 public:
  CWebSocketSession(int socket_id, int64_t now_ms) : SocketId(socket_id), LastActivity(now_ms) {}
  virtual ~CWebSocketSession() = default;

  std::string SiteHost() const;
  void SetSiteHost(std::string host);
  // The Origin of the page's connection: which sites it may be permitted for.
  PageOrigin Origin() const;
  // closed turns true when the page's connection ends; a session without one
  // (a local caller) is never closed.
  void SetConnection(PageOrigin origin, std::shared_ptr<const std::atomic<bool>> closed);
  // The page's connection has ended: its tests and delayed answers stop.
  bool PageClosed() const;

  std::atomic<uint8_t> Permitted{0};
  std::atomic<uint8_t> SessionFlag{0};
  // This page's side of the update negotiation: the range of versions it
  // accepts and whether it may go on without the update. Kept per page, so
  // that one page's answers never decide what another page is told.
  std::atomic<int> MinVersion{0};
  std::atomic<int> MaxVersion{0};
  std::atomic<int> UpdateOptional{0};
  // The page fetched a ticket itself: its tests ask the server for none.
  std::atomic<uint8_t> TicketsOff{0};
  // The page waits for the user's answer about its origin.
  std::atomic<uint8_t> ConsentPending{0};
  // Where this page's agent work is, answered by its status request: the kind
  // of measurement and its status. Kept per page so that two pages never read
  // each other's.
  StatusCode TestKindCode;
  StatusCode TestStatusCode;
  const int SocketId;
  std::atomic<int64_t> LastActivity;  // ms on the handler's clock

 private:
  mutable std::mutex site_mutex_;
  std::string site_host_;
  PageOrigin origin_;
  std::shared_ptr<const std::atomic<bool>> closed_;
};

// The settings of the message handler. The defaults are those of the agent;
// tests replace the clock, the delivery to the listeners and the HTTP client.
struct SessionSettings {
  SessionSettings();

  // Help links are "https://" + help_host + a path on it.
  std::string help_host = "help.ombrel.example";
  // Messages for a page whose site is this host are mirrored to it.
  std::string log_server = "log.ombrel.example";
  // A session unused this long is removed at the next lookup of any session.
  // The agent's default is 181 s; OMBREL_SESSION_EXPIRY_MS overrides it.
  int64_t session_expiry_ms = 181'000;
  // Forwarded bodies are sent in chunks of this many bytes, with a pause between.
  size_t chunk_bytes = 5'000'000;
  int64_t chunk_pause_ms = 100;
  // The file sent on request "13", relative to the current directory.
  std::string test_file = "test.txt";

  platform::Clock* clock = nullptr;  // the system clock when null
  // Hands a routed message to the listeners; false when no connection has it.
  std::function<bool(std::string_view routed)> deliver;
  // GET in collect mode: status, 0 when nothing came back; body only on 2xx.
  // host is "host[:port]" for http, or kHttpsPrefix and that for https. It
  // follows no redirect to another scheme, host or port: such a redirect
  // ends the fetch with its 3xx status.
  std::function<int(const std::string& host, const std::string& path, std::string* body)> http_get;
  // Engine ticket requests off for the rest of the process.
  std::function<void()> set_tickets_off;
  // The application updater: 0 and the server's version, or -1 when unknown.
  std::function<int(int* major, int* minor)> server_app_version;
  // A permitted page asks for the newer program; `asker` names the page
  // (its Origin, log-safe) for the user who is to confirm it. The updater
  // decides what happens; the page's answer does not depend on it.
  std::function<int(const std::string& asker)> request_app_update;
  // Whether the page's connection is gone or closing, asked by the waits
  // that hold the connection's own thread; null: never.
  std::function<bool(int socket_id)> connection_leaving;
  // What the user decided about web origins, and the way to ask; null: no
  // origin is allowed and nobody is asked.
  std::shared_ptr<SiteConsent> consent;
  // The connection asked for the site permission, so it is a page at work
  // rather than one holding a place.
  std::function<void(int socket_id)> permission_asked;
};

// What http_get's host text starts with when the fetch must go over https.
inline constexpr std::string_view kHttpsPrefix = "https://";

class QLNTestInstance;

// A test request on its way to its thread; the thread owns it.
struct TestRequest {
  std::shared_ptr<QLNTestInstance> owner;
  std::string request_text;  // the page message from its "!!" on
  uint8_t session_flag = 0;
  int socket_id = -1;
  int flag = 1;
  // The page's session when the request came: the test ends with its
  // connection, even when the connection ends before the test thread runs.
  std::shared_ptr<CWebSocketSession> page;
};

// The agent's one message handler. Every inbound page message arrives through
// HandleRoutedMessage; every outbound one leaves through SendToSocket. Keep it in
// a shared_ptr: forwarding and test threads hold a share until they end, so the
// handler can be released while they still run.
class QLNTestInstance : public server::MessageHandler,
                        public std::enable_shared_from_this<QLNTestInstance> {
 public:
  explicit QLNTestInstance(SessionSettings settings = SessionSettings());
  ~QLNTestInstance() override;

  void HandleRoutedMessage(const std::string& routed) override;
  // The Origin of a connection binds its sessions for as long as it is open,
  // also across a session's expiry.
  void ConnectionOpened(int socket_id, const std::optional<std::string>& origin) override;
  void ConnectionClosed(int socket_id) override;

  // Both return false when the page's connection is gone (the text is dropped).
  bool SendToSocket(int socket_id, std::string_view text);
  bool SendToSession(const std::shared_ptr<CWebSocketSession>& session, std::string_view text);

  // The session of a socket, made when there is none (always for a negative
  // socket). Every lookup sweeps out sessions idle for the expiry time.
  std::shared_ptr<CWebSocketSession> GetSession(int socket_id);
  size_t SessionCount() const;

  void StartForwarding(const std::shared_ptr<CWebSocketSession>& session, std::string request);
  // Body of a forwarding thread: GET the path on the page's site and return the
  // answer to the page.
  void ForwardGet(const std::string& site_host_copy, const std::string& request, int socket_id);

  // What the runs of this page may reach: a page from a web site only public
  // addresses, unless its user allowed the site the local network too.
  engine::TargetPolicy TargetPolicyOf(const CWebSocketSession& session) const;

  // Tests running for the origin (canonical; "" for connections without an
  // Origin header) and for the whole agent.
  int RunningTests(const std::string& origin_key) const;

  void NoteTicketAnswer(std::string_view text, CWebSocketSession& session);
  void HandleMayHostAnswer(std::string_view answer, std::string_view host,
                           const std::shared_ptr<CWebSocketSession>& session);
  void LogToServer(std::string_view text);

  std::string HelpLink(std::string_view path) const;
  platform::Clock& clock() const { return *clock_; }
  const SessionSettings& settings() const { return settings_; }

  // Forwarding and test threads still running (tests wait for 0).
  int ActiveWorkers() const { return workers_.load(); }
  bool WaitIdle(int64_t timeout_ms) const;

 private:
  void HandleGroup09(const PageMessage& m, const std::shared_ptr<CWebSocketSession>& s);
  void HandleGroup10(const PageMessage& m, const std::shared_ptr<CWebSocketSession>& s);
  void CheckEnvironmentVersion(std::string_view min, std::string_view max,
                               const std::shared_ptr<CWebSocketSession>& session);
  // Runs `then` once the user's word allows the page's origin, at once or
  // (on a worker, so that no connection waits) after the user has answered;
  // otherwise the page is told it is not permitted.
  void WithConsent(const std::shared_ptr<CWebSocketSession>& session, std::function<void()> then);
  // The user's decision about the origin when it needs one; nullopt for
  // pages that need none (served from this machine, or no page at all).
  std::optional<SiteDecision> ConsentNeeded(const PageOrigin& origin) const;
  // Whether a permitted page's origin is still allowed (the user may have
  // taken it back since).
  bool ConsentHolds(const CWebSocketSession& session) const;
  void RefuseUnconsented(const std::shared_ptr<CWebSocketSession>& session, const char* why);
  void ContinueGroup10(const std::shared_ptr<CWebSocketSession>& session, std::string request,
                       std::string asking);
  // The test thread holds `slot` until the test has ended.
  void StartTestThread(TestRequest request, std::shared_ptr<void> slot);
  // A place among the running tests of the page's origin and of the agent;
  // null when either is full.
  std::shared_ptr<void> TakeTestSlot(const CWebSocketSession& session);
  void SendNotPermitted(const std::shared_ptr<CWebSocketSession>& session);
  // The site's answer that the page may not run tests, with a log line naming
  // what was refused.
  void RefuseSite(const std::shared_ptr<CWebSocketSession>& session, const char* what,
                  std::string_view site);
  // Runs `body` on a new detached thread that holds a share of this handler.
  bool StartWorker(const char* name, std::function<void()> body);

  SessionSettings settings_;
  platform::Clock* clock_;
  mutable std::mutex registry_mutex_;
  std::vector<std::shared_ptr<CWebSocketSession>> sessions_;
  struct Connection {
    PageOrigin origin;
    std::shared_ptr<std::atomic<bool>> closed;
  };
  std::map<int, Connection> connections_;  // open connections; registry_mutex_
  std::atomic<int> workers_{0};
  mutable std::mutex tests_mutex_;
  std::map<std::string, int> tests_by_origin_;  // tests_mutex_
  int tests_running_ = 0;                        // tests_mutex_
};

}  // namespace ombrel::session
