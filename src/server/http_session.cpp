/*
 * Runs one accepted connection on its own thread: an optional TLS handshake, then reading an HTTP
 * upgrade request head into a fixed buffer and answering it, then decoding WebSocket frames and
 * routing each text message, prefixed with "Skt=<id>>", to the message dispatcher. Run drives the
 * connection through the atomic state_, which other threads only read. Other threads write frames
 * through WriteFrame, and io_mutex_ serializes those writes with the session thread's and with
 * Destroy's closing of the socket. Process-wide counters track open connections and, per
 * lowercased Origin, page connections; an origin place taken during the upgrade is returned by
 * LeavePage. A session that reaches kFinished still owns its socket and counter until Destroy
 * runs.
 */
#include "server/http_session.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <new>
#include <system_error>

#include "base/agent_log.h"
#include "base/http_message.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "server/connection_limits.h"
#include "server/message_handler.h"
#include "server/websocket_frame.h"
#include "server/websocket_handshake.h"

namespace ombrel::server {
namespace {

using base::AgentLogPrintf;

// Ids start at 1 and only grow, so an id is never reused within the process; relaxed order
// suffices because only uniqueness matters.
std::atomic<int> g_next_connection_id{1};
// Incremented in the constructor and decremented only in Destroy, so a finished session counts
// until it is destroyed.
std::atomic<int> g_open_connections{0};

// Open page connections by Origin, over all listeners.
std::mutex g_origins_mutex;
// Holds only origins with at least one open page connection, since ReturnOriginPlace erases an
// entry when its count falls to zero.
std::map<std::string, int> g_origins;

std::string OriginKey(std::string_view origin) {
  std::string key(origin);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// The test and the increment run under one lock, so two upgrades racing for the last place cannot
// both succeed; operator[] starts an unseen origin at 0.
bool TakeOriginPlace(const std::string& key) {
  std::lock_guard lock(g_origins_mutex);
  int& open = g_origins[key];
  if (open >= connection_limits::kMaxConnectionsPerOrigin) return false;
  ++open;
  return true;
}

// A key that is not present is ignored, so a second return for the same place cannot drive a count
// negative.
void ReturnOriginPlace(const std::string& key) {
  std::lock_guard lock(g_origins_mutex);
  auto it = g_origins.find(key);
  if (it != g_origins.end() && --it->second <= 0) g_origins.erase(it);
}

constexpr int kReadWaitMs = 100;
constexpr int kHandshakeSendLimitMs = 2000;
constexpr int kFrameSendLimitMs = 10000;
// How long a closing connection waits for its peer to close too.
constexpr int64_t kClosingWaitMs = 2000;

}  // namespace

// A secure session without a TLS object starts kFinished, so its Run loop ends at once and the
// listener sweeps it.
HttpServerSession::HttpServerSession(platform::Socket socket, bool secure,
                                     std::unique_ptr<TlsConnection> tls, platform::Clock& clock)
    : id_(g_next_connection_id.fetch_add(1, std::memory_order_relaxed)),
      secure_(secure),
      clock_(clock),
      state_(secure && !tls ? kFinished : kReadingRequest),
      socket_(std::move(socket)),
      tls_(std::move(tls)) {
  g_open_connections.fetch_add(1);
}

int HttpServerSession::OpenCount() {
  return g_open_connections.load();
}

int HttpServerSession::OpenCountOfOrigin(std::string_view origin) {
  std::lock_guard lock(g_origins_mutex);
  auto it = g_origins.find(OriginKey(origin));
  return it == g_origins.end() ? 0 : it->second;
}

HttpServerSession::~HttpServerSession() {
  Destroy();
  // The last reference may be the session thread's own (a sender let go
  // after the listener did); a thread cannot join itself.
  if (thread_.joinable()) thread_.detach();
}

// The lambda's shared_ptr copy keeps the session alive for the whole of Run, even if every other
// owner lets go first.
void HttpServerSession::Start() {
  AgentLogPrintf("New connection on socket %d\n", id_);
  // The thread keeps the session alive until it has left Run.
  try {
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
  } catch (const std::system_error&) {
    // Out of threads: the connection is dropped at the next sweep.
    AgentLogPrintf("StartThread failed\n");
    state_.store(kFinished, std::memory_order_release);
  }
}

// Run's loop, the send loops and the TLS handshake loop all check closing_, so each of them
// returns within one wait slice.
void HttpServerSession::RequestStop() {
  closing_.store(true, std::memory_order_release);
  // shutdown, not close: the descriptor stays valid for the threads that
  // still wait on it, and every wait and send on it returns at once.
  socket_.ShutdownBoth();
}

// exchange makes only the first call do the work. The join comes before the lock so the thread's
// own sends can finish. Closing under io_mutex_ waits for any sender inside, and released_ turns
// later senders away.
void HttpServerSession::Destroy() {
  if (destroyed_.exchange(true)) return;
  AgentLogPrintf("Destroying HttpServerSession on socket %d\n", id_);
  RequestStop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard lock(io_mutex_);
  if (tls_) {
    tls_->Shutdown();
    tls_.reset();
  }
  socket_.Close();
  released_ = true;
  g_open_connections.fetch_sub(1);
}

// A one-byte peek of the next frame: its low four bits are the opcode. A peek of 0 means the peer
// closed, and would-block means nothing has arrived yet, which counts as staying.
bool HttpServerSession::PeerLeaving() {
  if (state() != kWebSocketOpen || closing_.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(io_mutex_);
  if (released_ || !socket_.valid()) return true;
  if (tls_) return false;
  uint8_t first = 0;
  const long n = socket_.PeekNoWait(&first, 1);
  if (n == 0) return true;
  if (n < 0) return !platform::IsWouldBlock(platform::LastSocketError());
  return (first & 0x0F) == kOpClose;
}

void HttpServerSession::SendText(std::string_view text) {
  if (state() != kWebSocketOpen) return;
  WriteFrame(kOpText, text);
}

// The frame is encoded before the lock so the lock covers only the send. close_sent_ is set before
// sending, so even a failed close frame stops all later frames.
bool HttpServerSession::WriteFrame(int opcode, std::string_view payload) {
  const std::string frame = EncodeServerFrame(opcode, payload);
  std::lock_guard lock(io_mutex_);
  if (released_ || !socket_.valid() || close_sent_) return false;
  if (opcode == kOpClose) close_sent_ = true;
  if (tls_ ? SendTlsLocked(frame, kFrameSendLimitMs) : SendLocked(frame, kFrameSendLimitMs))
    return true;
  AgentLogPrintf("Send failed\n");
  return false;
}

// Waits in slices of at most 100 ms so closing_ is seen quickly. With limit_ms 2000 and a peer
// that never drains, it gives up after about 2000 ms with part of the frame sent and returns
// false. A zero-byte send or any other error ends the loop at once.
bool HttpServerSession::SendLocked(std::string_view bytes, int limit_ms) {
  const int64_t deadline = clock_.NowMs() + limit_ms;
  size_t sent = 0;
  while (sent < bytes.size() && !closing_.load(std::memory_order_acquire)) {
    long n = socket_.Send(bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && platform::IsWouldBlock(platform::LastSocketError())) {
      int64_t left = deadline - clock_.NowMs();
      if (left <= 0) break;
      platform::WaitWritable(socket_, static_cast<int>(left < 100 ? left : 100));
      continue;
    }
    break;
  }
  return sent == bytes.size();
}

// A Write of 0 is taken as "try again" and waits for writability until the deadline; a negative
// result ends the send as failed.
bool HttpServerSession::SendTlsLocked(std::string_view bytes, int limit_ms) {
  const int64_t deadline = clock_.NowMs() + limit_ms;
  size_t sent = 0;
  while (sent < bytes.size() && !closing_.load(std::memory_order_acquire)) {
    const long n = tls_->Write(bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0) break;
    const int64_t left = deadline - clock_.NowMs();
    if (left <= 0) break;
    platform::WaitWritable(socket_, static_cast<int>(left < 100 ? left : 100));
  }
  return sent == bytes.size();
}

// The lock is held for one Handshake step at a time, so senders and Destroy can take it during the
// waits; the step's result decides whether to wait for writability or readability.
bool HttpServerSession::CompleteTlsHandshake() {
  const int64_t deadline = clock_.NowMs() + kTlsHandshakeLimitMs;
  while (!closing_.load(std::memory_order_acquire)) {
    TlsConnection::Step step;
    {
      std::lock_guard lock(io_mutex_);
      if (released_ || !tls_) return false;
      step = tls_->Handshake();
    }
    if (step == TlsConnection::Step::kDone) return true;
    if (step == TlsConnection::Step::kFailed) {
      AgentLogPrintf("TLS handshake failed on socket %d\n", id_);
      return false;
    }
    const int64_t left = deadline - clock_.NowMs();
    if (left <= 0) {
      AgentLogPrintf("TLS handshake timed out on socket %d\n", id_);
      return false;
    }
    const int wait = static_cast<int>(left < kReadWaitMs ? left : kReadWaitMs);
    const int ready = step == TlsConnection::Step::kWantWrite
                          ? platform::WaitWritable(socket_, wait)
                          : platform::WaitReadable(socket_, wait);
    if (ready < 0) return false;
  }
  return false;
}

// TLS reads run under io_mutex_ because senders use the same connection. A Recv of 0 (peer closed)
// falls through to -1, while a would-block after readiness returns 0 like a timeout.
long HttpServerSession::ReadSome(void* into, size_t room, bool raw) {
  bool pending = false;
  if (tls_ && !raw) {
    // Bytes the TLS layer already holds never make the socket readable again.
    std::lock_guard lock(io_mutex_);
    pending = !released_ && tls_ && tls_->HasPending();
  }
  if (!pending) {
    int ready = platform::WaitReadable(socket_, kReadWaitMs);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
  }
  if (tls_ && !raw) {
    std::lock_guard lock(io_mutex_);
    const long n = tls_->Read(into, room);
    if (n > 0) bytes_read_.fetch_add(static_cast<uint64_t>(n), std::memory_order_acq_rel);
    return n;
  }
  long n = socket_.Recv(into, room);
  if (n > 0) {
    bytes_read_.fetch_add(static_cast<uint64_t>(n), std::memory_order_acq_rel);
    return n;
  }
  if (n < 0 && platform::IsWouldBlock(platform::LastSocketError())) return 0;
  return -1;  // the peer closed the connection, or it failed
}

// Answers go out within the shorter handshake limit of 2000 ms, not the 10000 ms frame limit.
void HttpServerSession::SendAnswer(const std::string& answer) {
  std::lock_guard lock(io_mutex_);
  if (released_) return;
  // A failed answer is not reported: the client notices by itself.
  if (tls_)
    SendTlsLocked(answer, kHandshakeSendLimitMs);
  else
    SendLocked(answer, kHandshakeSendLimitMs);
}

// Ends in kCloseRequested, so Run drains the socket instead of reading another request.
void HttpServerSession::Refuse(const std::string& answer) {
  SendAnswer(answer);
  BeginClosing();
}

// WriteFrame refuses a second close frame, so calling this again only repeats the closing steps.
void HttpServerSession::CloseWith(int code) {
  WriteFrame(kOpClose, ClosePayload(code));
  BeginClosing();
}

// The page is let go first, so the handler and the origin count see the close at once rather than
// after the wait. Shutting the write side sends the end of stream while still letting Run drain
// what the peer sends, for up to 2000 ms.
void HttpServerSession::BeginClosing() {
  LeavePage();
  {
    std::lock_guard lock(io_mutex_);
    if (!released_) {
      if (tls_) tls_->Shutdown();
      socket_.ShutdownWrite();
    }
  }
  closing_until_ms_ = clock_.NowMs() + kClosingWaitMs;
  state_.store(kCloseRequested, std::memory_order_release);
}

// Clearing both flags makes repeated calls harmless; Run calls it again on every exit.
void HttpServerSession::LeavePage() {
  if (opened_) DispatchConnectionClosed(id_);
  opened_ = false;
  if (page_) ReturnOriginPlace(origin_key_);
  page_ = false;
}

// Called after every read while the head is incomplete; kNeedMore leaves the state at
// kReadingRequest so Run keeps appending to the buffer.
void HttpServerSession::AnswerRequest(const uint8_t* buffer, size_t used) {
  const std::string date = base::HttpDateNow();
  const std::string_view text(reinterpret_cast<const char*>(buffer), used);
  base::HttpRequest request;
  size_t head_length = 0;
  // A fresh parser each time; scan_ carries over how far earlier calls got, so the buffer need not
  // be rescanned from the start.
  switch (base::RequestParser(kMaxRequestHead).Parse(text, &request, &head_length, &scan_)) {
    case base::ParseStatus::kNeedMore:
      return;
    case base::ParseStatus::kBad:
      AgentLogPrintf("Bad request on socket %d\n", id_);
      return Refuse(RefusalAnswer(400, date, "malformed request"));
    case base::ParseStatus::kTooLarge:
      AgentLogPrintf("Request head too large on socket %d\n", id_);
      return Refuse(RefusalAnswer(431, date, "request head too large"));
    case base::ParseStatus::kNotImplemented:
      AgentLogPrintf("Bad request on socket %d\n", id_);
      return Refuse(RefusalAnswer(501, date, "transfer coding not implemented"));
    case base::ParseStatus::kDone:
      break;
  }
  UpgradeDecision decision = DecideUpgrade(request, date);
  if (!decision.accepted) {
    AgentLogPrintf("WebSocket upgrade refused on socket %d: %d, %s\n", id_, decision.status,
                   decision.why);
    return Refuse(decision.answer);
  }
  // Only upgrades that carried an Origin count as pages; those alone are held to the per-origin
  // share and the permission deadline.
  if (decision.origin) {
    origin_key_ = OriginKey(*decision.origin);
    if (!TakeOriginPlace(origin_key_)) {
      // The origin's text stays out of the log: it is the page's.
      AgentLogPrintf("Connection refused on socket %d: %d connections of its origin open\n", id_,
                     connection_limits::kMaxConnectionsPerOrigin);
      return Refuse(RefusalAnswer(429, date, "too many connections of this origin"));
    }
    page_ = true;
    opened_ms_ = clock_.NowMs();
  }
  AgentLogPrintf("Upgrade to websocket\n");
  SendAnswer(decision.answer);
  // Before the first message: what a page may reach depends on it.
  DispatchConnectionOpened(id_, decision.origin);
  opened_ = true;
  state_.store(kWebSocketOpen, std::memory_order_release);
  // Bytes after the request head are already the first frames.
  receiver_.Feed(buffer + head_length, used - head_length,
                 [this](const FrameEvent& e) { OnFrameEvent(e); });
}

// The routed text carries the connection id, so id 7 with payload "hi" becomes "Skt=7>hi";
// DeliverToSession reads that same prefix back to find the session for a reply.
void HttpServerSession::OnFrameEvent(const FrameEvent& e) {
  // After a failed pong the rest of what arrived with it is not acted on.
  if (state() != kWebSocketOpen) return;
  switch (e.kind) {
    case FrameEvent::Kind::kMessage: {
      if (e.opcode != kOpText) {
        AgentLogPrintf("Unexpected opcode type %d", e.opcode);
        return;
      }
      std::string routed = "Skt=" + std::to_string(id_) + ">";
      routed.append(e.payload);
      try {
        DispatchRoutedMessage(routed);
      } catch (const std::exception& ex) {
        // A failing command must not take the connection's thread down.
        AgentLogPrintf("HandleRoutedMessage failed: %s\n", ex.what());
      }
      return;
    }
    case FrameEvent::Kind::kPing:
      // A client that takes no pong is gone for this connection too.
      if (!WriteFrame(kOpPong, e.payload)) state_.store(kConnectionFailed, std::memory_order_release);
      return;
    case FrameEvent::Kind::kPong:
      return;
    case FrameEvent::Kind::kClose:
      AgentLogPrintf("Connection closed by remote\n");
      // The peer's own close code is echoed in the close frame sent back.
      return CloseWith(e.code);
    case FrameEvent::Kind::kFail:
      AgentLogPrintf("WebSocket protocol error on socket %d: %s; closing with %d\n", id_, e.why,
                     e.code);
      return CloseWith(e.code);
  }
}

void HttpServerSession::Run() {
  platform::SetThreadName("ombrel-session");
  // One fixed buffer per connection; the byte after the valid data is always 0.
  std::vector<uint8_t> buffer;
  try {
    // Allocated on this thread so a failed allocation ends only this session.
    buffer.assign(kSessionBufferSize, 0);
  } catch (const std::bad_alloc&) {
    AgentLogPrintf("HttpSessionRun no memory for socket %u\n", static_cast<unsigned>(id_));
    state_.store(kFinished, std::memory_order_release);
    return;
  }
  AgentLogPrintf("Starting %s HTTP session thread for socket %u\n",
                 secure_ ? "secure" : "unsecured", static_cast<unsigned>(id_));
  // The handshake runs before any read, and a failed one finishes the session without reading a
  // request.
  if (tls_ && !CompleteTlsHandshake()) {
    state_.store(kFinished, std::memory_order_release);
    AgentLogPrintf("HttpServerSession end thread\n");
    return;
  }
  size_t used = 0;
  const int64_t started_ms = clock_.NowMs();
  int64_t last_data_ms = started_ms;
  auto set_state = [this](int s) { state_.store(s, std::memory_order_release); };

  while (state() != kFinished) {
    if (closing_.load(std::memory_order_acquire)) {
      set_state(kFinished);
      break;
    }
    const int s = state();
    if (s == kCloseRequested) {
      // What the peer still sends is dropped, unread by TLS, until it closes.
      const long n = ReadSome(buffer.data(), buffer.size(), true);
      // Ends on a read failure or peer close, or once closing_until_ms_ has passed.
      if (n < 0 || clock_.NowMs() >= closing_until_ms_) set_state(kFinished);
      continue;
    }
    if (s == kConnectionFailed) {
      set_state(kFinished);
      break;
    }
    // Reading the request, or the WebSocket is open.
    const size_t room = buffer.size() - used - 1;
    if (room < 1) {
      // Refuse moves the state to kCloseRequested, so the next pass drains instead of repeating
      // this branch.
      Refuse(RefusalAnswer(431, base::HttpDateNow(), "request head too large"));
      continue;
    }
    const long n = ReadSome(buffer.data() + used, room);
    const int64_t now = clock_.NowMs();
    if (n < 0) {
      set_state(kConnectionFailed);
      continue;
    }
    if (n > 0) {
      last_data_ms = now;
      if (s == kReadingRequest) {
        used += static_cast<size_t>(n);
        buffer[used] = 0;
        AnswerRequest(buffer.data(), used);
        // Once the upgrade is answered or refused, the buffer is reused from its start; in the
        // open state each read goes straight to the frame receiver.
        if (state() != kReadingRequest) used = 0;
      } else {
        receiver_.Feed(buffer.data(), static_cast<size_t>(n),
                       [this](const FrameEvent& e) { OnFrameEvent(e); });
      }
    } else if (s == kReadingRequest &&
               now - started_ms >= connection_limits::kRequestHeaderLimitMs) {
      AgentLogPrintf("No request within %lld ms on socket %d\n",
                     static_cast<long long>(connection_limits::kRequestHeaderLimitMs), id_);
      set_state(kConnectionFailed);
    } else if (s == kWebSocketOpen && now - last_data_ms >= connection_limits::kIdleLimitMs) {
      AgentLogPrintf("Idle for %lld ms on socket %d\n",
                     static_cast<long long>(connection_limits::kIdleLimitMs), id_);
      CloseWith(close_code::kGoingAway);
    }
    // Talking is not enough: a page that only holds its place, however
    // busy, gives it back.
    if (state() == kWebSocketOpen && page_ &&
        !permission_asked_.load(std::memory_order_acquire) &&
        now - opened_ms_ >= connection_limits::kPermissionAskLimitMs) {
      AgentLogPrintf("No site permission asked within %lld ms on socket %d\n",
                     static_cast<long long>(connection_limits::kPermissionAskLimitMs), id_);
      CloseWith(close_code::kPolicyViolation);
    }
  }
  // Covers exits that never went through BeginClosing, such as a failed read or a stop request.
  LeavePage();
  AgentLogPrintf("HttpServerSession end thread\n");
}

}  // namespace ombrel::server
