#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http_message.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/tls_context.h"
#include "server/websocket_frame.h"

namespace ombrel::server {

// One accepted browser connection and its thread: reads the HTTP upgrade
// request, answers the WebSocket handshake, then hands every text message to
// the message handler. Owned through shared_ptr by its listener; senders hold
// a copy only while they write.
class HttpServerSession : public std::enable_shared_from_this<HttpServerSession> {
 public:
  enum State : int {
    kReadingRequest = 0,
    kGetReceived = 1,
    kPostReceived = 2,
    kWebSocketOpen = 3,
    kCloseRequested = 4,
    kConnectionFailed = 5,
    kFinished = 6,
  };
  // A TLS client that has not finished its handshake by then is dropped.
  static constexpr int kTlsHandshakeLimitMs = 10000;

  // tls is null for a plain connection; secure with a null tls means no TLS
  // connection could be made and the session starts finished. The handshake
  // runs on the session's own thread, so a silent client holds up no other. Send time limits are
  // measured on `clock`, which must outlive the session.
  HttpServerSession(platform::Socket socket, bool secure, std::unique_ptr<TlsConnection> tls,
                    platform::Clock& clock = platform::SystemClock());
  ~HttpServerSession();
  HttpServerSession(const HttpServerSession&) = delete;
  HttpServerSession& operator=(const HttpServerSession&) = delete;

  // Starts the session thread.
  void Start();

  // The number that names this connection in routed messages: unique for the
  // life of the process, never a descriptor number that a later connection
  // could reuse.
  int id() const { return id_; }
  int state() const { return state_.load(std::memory_order_acquire); }
  // Bytes taken from the connection so far (after TLS), for diagnostics.
  uint64_t bytes_read() const { return bytes_read_.load(std::memory_order_acquire); }

  // Connections made and not yet destroyed, over all listeners.
  static int OpenCount();

  // Wakes the session thread and makes it leave; returns at once.
  void RequestStop();
  // Stops and joins the thread, then closes the socket. Safe to call more than
  // once and while other threads are sending.
  void Destroy();

  // Whether the peer has closed, or its next frame is a close: for a thread
  // of this connection that waits instead of reading. Never consumes bytes;
  // a TLS connection cannot be looked into and is never reported leaving.
  bool PeerLeaving();

  // The page on this connection asked for the site permission: it is at work,
  // and no longer closed for holding a place without asking.
  void NotePermissionAsked() { permission_asked_.store(true, std::memory_order_release); }
  // Open connections whose upgrade named this Origin (any letter case).
  static int OpenCountOfOrigin(std::string_view origin);

  // Writes a text frame when the WebSocket is open; otherwise nothing.
  void SendText(std::string_view text);
  // Builds and sends one frame; frames on one connection never interleave,
  // and none follows the close frame.
  bool WriteFrame(int opcode, std::string_view payload);

 private:
  void Run();
  // > 0 bytes read, 0 nothing within the wait, < 0 the connection failed.
  // `raw` reads the socket itself, past TLS: for bytes that are only
  // dropped.
  long ReadSome(void* into, size_t room, bool raw = false);
  // Sends all bytes within limit_ms; the caller holds io_mutex_.
  bool SendLocked(std::string_view bytes, int limit_ms);
  // The same through TLS.
  bool SendTlsLocked(std::string_view bytes, int limit_ms);
  // Runs the TLS server handshake within its time limit; false when it fails,
  // times out or the session is stopped.
  bool CompleteTlsHandshake();
  // Answers a whole request head: the upgrade, or its refusal.
  void AnswerRequest(const uint8_t* buffer, size_t used);
  // Sends an HTTP answer to the request head, within the handshake's limit.
  void SendAnswer(const std::string& answer);
  // Sends an HTTP answer that refuses the request, then closes.
  void Refuse(const std::string& answer);
  void OnFrameEvent(const FrameEvent& e);
  // Sends the close frame, then closes.
  void CloseWith(int code);
  // Ends what this side sends and waits a short while for the peer to end
  // too, dropping what it still sends: a connection closed with unread
  // bytes is reset, and the reset can destroy the answer on its way.
  void BeginClosing();
  // The connection no longer counts as the page's.
  void LeavePage();

  const int id_;
  const bool secure_;
  platform::Clock& clock_;
  std::atomic<int> state_;
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> bytes_read_{0};
  std::atomic<bool> destroyed_{false};
  // Guards the socket's lifetime and every write (and, with TLS, every use of
  // the connection): a frame is written whole under it, and the descriptor
  // is closed under it, so no sender can write to a reused descriptor.
  std::mutex io_mutex_;
  platform::Socket socket_;
  std::unique_ptr<TlsConnection> tls_;
  bool released_ = false;  // guarded by io_mutex_
  bool opened_ = false;    // the handler was told of the upgrade; session thread only
  bool close_sent_ = false;  // guarded by io_mutex_
  // Session thread only: how far the request head was read, the frames
  // after it, and when a closing connection stops waiting for its peer.
  base::HeadScan scan_;
  FrameReceiver receiver_;
  int64_t closing_until_ms_ = 0;
  // The upgrade carried an Origin header: a page, held to its origin's share
  // of connections (origin_key_) and to asking for the permission in time.
  bool page_ = false;           // session thread only
  std::string origin_key_;      // session thread only
  int64_t opened_ms_ = 0;       // session thread only
  std::atomic<bool> permission_asked_{false};
  std::thread thread_;
};

}  // namespace ombrel::server
