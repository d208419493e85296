#include "server/listeners.h"

#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/agent_log.h"
#include "base/decimal.h"
#include "base/http_message.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "server/connection_limits.h"
#include "server/http_session.h"
#include "server/tls_context.h"
#include "server/websocket_handshake.h"

namespace ombrel::server {
namespace {

using base::AgentLogPrintf;

constexpr int kBacklog = 64;
constexpr int kAcceptWaitMs = 10;
constexpr int kBindRetryMs = 1000;
// Slices of the bind retry pause, so Stop is noticed quickly.
constexpr int kStopCheckMs = 20;

}  // namespace

class WebSocketServer::Impl {
 public:
  Impl(int port, bool secure, std::string address, platform::SockAddr addr, platform::Clock& clock)
      : port_(port), secure_(secure), address_(std::move(address)), addr_(addr), clock_(clock) {}
  ~Impl() { Stop(); }

  void Begin() {
    if (secure_) {
      AgentLogPrintf("IP Address to listen on is %s\n", address_.c_str());
      AgentLogPrintf("Initialize SSL\n");
      tls_ = CreateTlsServerContext();
      if (!tls_) return;
    }
    try {
      accept_thread_ = std::thread([this] { AcceptLoop(); });
      has_accept_thread_.store(true, std::memory_order_release);
    } catch (const std::system_error&) {
      AgentLogPrintf("StartThread failed\n");
    }
  }

  bool HasAcceptThread() const { return has_accept_thread_.load(std::memory_order_acquire); }

  void Stop() {
    std::lock_guard stop_lock(stop_mutex_);
    if (stopped_) return;
    stopping_.store(true, std::memory_order_release);
    // The accept thread is the only other writer of the list; once it has
    // ended, the list is ours.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::shared_ptr<HttpServerSession>> sessions;
    {
      std::lock_guard lock(sessions_mutex_);
      sessions.swap(sessions_);
    }
    // Wake every session first, so their threads leave side by side.
    for (auto& s : sessions) s->RequestStop();
    for (auto& s : sessions) s->Destroy();
    sessions.clear();
    tls_.reset();
    stopped_ = true;
  }

  bool DeliverToSession(std::string_view routed) {
    if (routed.size() < 4 || routed.substr(0, 4) != "Skt=") return false;
    const int64_t id = base::LeadingDecimal(routed.substr(4), INT64_MIN, INT64_MAX);
    std::shared_ptr<HttpServerSession> session = Find(id);
    if (!session) return false;
    // Written outside the list lock: a slow peer delays only its own senders.
    const size_t gt = routed.find('>');
    if (gt != std::string_view::npos) session->SendText(routed.substr(gt + 1));
    return true;
  }

  // nullopt when this listener does not own connection <id>.
  std::optional<bool> Leaving(int id) {
    std::shared_ptr<HttpServerSession> session = Find(id);
    if (!session) return std::nullopt;
    return session->PeerLeaving();
  }

  std::shared_ptr<HttpServerSession> Find(int64_t id) {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& s : sessions_) {
      if (s->id() == id) return s;
    }
    return nullptr;
  }

  std::string StatusText() const {
    std::lock_guard lock(status_mutex_);
    return status_text_;
  }
  int StatusCode() const { return status_code_.load(std::memory_order_acquire); }
  size_t SessionCount() const {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.size();
  }
  uint64_t ReceivedBytes() const {
    std::lock_guard lock(sessions_mutex_);
    uint64_t total = swept_bytes_;
    for (const auto& s : sessions_) total += s->bytes_read();
    return total;
  }

  const int port_;
  const bool secure_;
  const std::string address_;
  const platform::SockAddr addr_;
  std::atomic<int> bound_port_{0};

 private:
  void SetStatus(const char* text, int code) {
    {
      std::lock_guard lock(status_mutex_);
      status_text_ = text;
    }
    status_code_.store(code, std::memory_order_release);
  }

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  void AcceptLoop() {
    platform::SetThreadName("ombrel-accept");
    const bool v6 = addr_.family() == platform::Family::kIPv6;
    const char* fam = v6 ? "IPv6" : "IPv4";
    platform::Socket listener =
        platform::Socket::Open(addr_.family(), platform::SocketType::kStream);
    if (!listener.valid()) {
      AgentLogPrintf("Failed to create %s socket", fam);
      return;
    }
    // Lets a restarted agent bind while old connections linger in TIME_WAIT;
    // a port that another socket listens on is still refused.
    listener.SetReuseAddress(true);

    bool bound = false;
    while (!bound && !stopping()) {
      if (listener.Bind(addr_) == 0) {
        AgentLogPrintf("%s WebServer active on %s:%d\n", fam, address_.c_str(), port_);
        bound = true;
        break;
      }
      const std::string why = platform::SocketErrorText(platform::LastSocketError());
      AgentLogPrintf("%s Webserver: bind failed on %s:%d [%s]\n", fam, address_.c_str(), port_,
                     why.c_str());
      for (int waited = 0; waited < kBindRetryMs && !stopping(); waited += kStopCheckMs)
        clock_.SleepMs(kStopCheckMs);
    }
    if (!bound) {
      SetStatus(v6 ? "IPv6 Bind failed" : "IPv4 Bind failed", -3);
      return;
    }
    if (auto local = listener.LocalAddress()) bound_port_.store(local->port());

    if (listener.Listen(kBacklog) != 0 || listener.SetNonBlocking(true) != 0) {
      SetStatus(v6 ? "IPv6 Listen failed" : "IPv4 Listen failed", -4);
      AgentLogPrintf("%s WebServer: listen failed\n", fam);
      return;
    }
    AgentLogPrintf("%s HTTP server running OK\n", fam);
    SetStatus("Active", 0);

    while (!stopping() && StatusCode() == 0) {
      if (platform::WaitReadable(listener, kAcceptWaitMs) > 0) AcceptPending(listener);
      Sweep();
    }
    Sweep();
  }

  void AcceptPending(platform::Socket& listener) {
    while (!stopping()) {
      platform::Socket conn = listener.Accept();
      if (!conn.valid()) {
        // Out of descriptors and similar: do not spin on a listener that
        // stays readable.
        if (!platform::IsWouldBlock(platform::LastSocketError())) clock_.SleepMs(kAcceptWaitMs);
        return;
      }
      if (HttpServerSession::OpenCount() >= connection_limits::kMaxConnections) {
        // Closed at once: a client that holds every connection it can make
        // locks out no more than this many, and no thread is made for it.
        AgentLogPrintf("Connection refused: %d connections open\n",
                       connection_limits::kMaxConnections);
        Refuse(conn);
        continue;
      }
      conn.SetNonBlocking(true);
      std::unique_ptr<TlsConnection> tls;
      // Only the TLS state is made here; the handshake runs on the session's
      // thread, so a client that stays silent holds up no other accept.
      if (tls_) tls = tls_->NewConnection(conn.fd());
      auto session =
          std::make_shared<HttpServerSession>(std::move(conn), secure_, std::move(tls), clock_);
      {
        std::lock_guard lock(sessions_mutex_);
        sessions_.push_back(session);
      }
      session->Start();
    }
  }

  // A refusal the client can read rather than a reset: what it has sent so
  // far is read (a close with unread bytes would reset the connection and
  // take the answer with it), a plain listener says it is busy, and the
  // connection ends. A TLS listener has no words before a handshake.
  void Refuse(platform::Socket& conn) {
    conn.SetNonBlocking(true);
    char sink[4096];
    for (int i = 0; i < 4 && conn.Recv(sink, sizeof sink) > 0; ++i) {
    }
    if (!secure_) {
      const std::string busy = RefusalAnswer(503, base::HttpDateNow(), "too many connections open",
                                             {{"Retry-After", "5"}});
      conn.Send(busy.data(), busy.size());
    }
    conn.ShutdownWrite();
  }

  // Removes and destroys the finished sessions, keeping the others in order.
  // Destroying joins a thread, which may be delivering through this listener,
  // so it happens outside the list lock.
  void Sweep() {
    std::vector<std::shared_ptr<HttpServerSession>> done;
    {
      std::lock_guard lock(sessions_mutex_);
      auto keep = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if ((*it)->state() == HttpServerSession::kFinished) {
          swept_bytes_ += (*it)->bytes_read();
          done.push_back(std::move(*it));
        } else
          *keep++ = std::move(*it);
      }
      sessions_.erase(keep, sessions_.end());
    }
    for (auto& s : done) {
      AgentLogPrintf("WebSocket connection closed - session cleanup triggered\n");
      s->Destroy();
    }
  }

  platform::Clock& clock_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> has_accept_thread_{false};
  std::atomic<int> status_code_{0};
  mutable std::mutex status_mutex_;
  std::string status_text_;
  std::unique_ptr<TlsServerContext> tls_;
  std::thread accept_thread_;
  mutable std::mutex sessions_mutex_;
  std::vector<std::shared_ptr<HttpServerSession>> sessions_;
  uint64_t swept_bytes_ = 0;  // read by sessions no longer in the list; sessions_mutex_
  std::mutex stop_mutex_;
  bool stopped_ = false;
};

WebSocketServer::WebSocketServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketServer::~WebSocketServer() {
  Stop();
}

std::unique_ptr<WebSocketServer> WebSocketServer::Create(int port, bool secure,
                                                         const std::string& address,
                                                         platform::Clock* clock) {
  if (port < 0 || port > 65535) return nullptr;
  // An address that does not parse must not fall back to the wildcard.
  auto addr = platform::SockAddr::Parse(address, static_cast<uint16_t>(port));
  if (!addr || !addr->IsLoopback()) return nullptr;
  auto impl = std::make_shared<Impl>(port, secure, address, *addr,
                                     clock ? *clock : platform::SystemClock());
  impl->Begin();
  return std::unique_ptr<WebSocketServer>(new WebSocketServer(std::move(impl)));
}

void WebSocketServer::Stop() {
  impl_->Stop();
}
bool WebSocketServer::DeliverToSession(std::string_view routed) {
  return impl_->DeliverToSession(routed);
}
std::string WebSocketServer::ServerStatusText() const {
  return impl_->StatusText();
}
int WebSocketServer::ServerStatusCode() const {
  return impl_->StatusCode();
}
int WebSocketServer::port() const {
  return impl_->port_;
}
bool WebSocketServer::secure() const {
  return impl_->secure_;
}
const std::string& WebSocketServer::address() const {
  return impl_->address_;
}
int WebSocketServer::BoundPort() const {
  return impl_->bound_port_.load();
}
bool WebSocketServer::HasAcceptThread() const {
  return impl_->HasAcceptThread();
}
size_t WebSocketServer::SessionCount() const {
  return impl_->SessionCount();
}

uint64_t WebSocketServer::ReceivedBytes() const {
  return impl_->ReceivedBytes();
}

namespace {

constexpr size_t kSlots = 4;

std::mutex g_slots_mutex;
std::array<std::unique_ptr<WebSocketServer>, kSlots> g_owned;
std::array<std::shared_ptr<WebSocketServer::Impl>, kSlots> g_routes;

size_t SlotIndex(ListenerSlot slot) {
  auto i = static_cast<size_t>(slot);
  return i < kSlots ? i : kSlots - 1;
}

std::array<std::shared_ptr<WebSocketServer::Impl>, kSlots> Routes() {
  std::lock_guard lock(g_slots_mutex);
  return g_routes;
}

}  // namespace

void InstallListener(ListenerSlot slot, std::unique_ptr<WebSocketServer> server) {
  const size_t i = SlotIndex(slot);
  std::unique_ptr<WebSocketServer> old;
  {
    std::lock_guard lock(g_slots_mutex);
    old = std::exchange(g_owned[i], std::move(server));
    g_routes[i] = g_owned[i] ? g_owned[i]->impl_ : nullptr;
  }
  // old stops in its destructor, outside the lock: stopping joins session
  // threads that may themselves be delivering.
}

std::unique_ptr<WebSocketServer> RemoveListener(ListenerSlot slot) {
  const size_t i = SlotIndex(slot);
  std::lock_guard lock(g_slots_mutex);
  g_routes[i].reset();
  return std::move(g_owned[i]);
}

void NotePermissionAsked(int id) {
  for (const auto& r : Routes()) {
    if (!r) continue;
    if (std::shared_ptr<HttpServerSession> session = r->Find(id)) {
      session->NotePermissionAsked();
      return;
    }
  }
}

bool ConnectionLeaving(int id) {
  const auto routes = Routes();
  for (const auto& r : routes) {
    if (!r) continue;
    if (std::optional<bool> leaving = r->Leaving(id)) return *leaving;
  }
  return true;
}

bool DeliverToListeners(std::string_view routed) {
  const auto routes = Routes();
  for (const auto& r : routes)
    if (r && r->DeliverToSession(routed)) return true;
  return false;
}

}  // namespace ombrel::server
