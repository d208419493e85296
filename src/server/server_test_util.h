#pragma once
// Helpers for the listener tests: a blocking WebSocket client over the
// platform sockets, a recording message handler and a scratch log file.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/agent_log.h"
#include "base/decimal.h"
#include "platform/clock.h"
#include "platform/loopback_client_test_util.h"
#include "platform/socket.h"
#include "platform/wait_until_test_util.h"
#include "server/listeners.h"
#include "server/message_handler.h"
#include "server/websocket_test_util.h"

namespace ombrel::server::testing_support {

inline std::string UpgradeRequest(const std::string& upgrade_line = "Upgrade: websocket") {
  return "GET /chat HTTP/1.1\r\nHost: localhost\r\n" + upgrade_line +
         "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

inline const std::string kUpgradeAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// A blocking client that speaks WebSocket; every wait is bounded.
class Client : public platform::testing_support::LoopbackClient {
 public:
  bool Upgrade() {
    std::string answer;
    return Send(UpgradeRequest()) && Read(kUpgradeAnswer.size(), &answer) &&
           answer == kUpgradeAnswer;
  }
  // One unmasked server frame: opcode and payload.
  std::optional<std::pair<int, std::string>> ReadFrame(int timeout_ms = 3000) {
    std::string h;
    if (!Read(2, &h, timeout_ms)) return std::nullopt;
    uint64_t n = static_cast<uint8_t>(h[1]) & 0x7F;
    std::string ext;
    if (n == 126) {
      if (!Read(2, &ext, timeout_ms)) return std::nullopt;
      n = (uint64_t{static_cast<uint8_t>(ext[0])} << 8) | static_cast<uint8_t>(ext[1]);
    } else if (n == 127) {
      if (!Read(8, &ext, timeout_ms)) return std::nullopt;
      n = 0;
      for (char c : ext) n = (n << 8) | static_cast<uint8_t>(c);
    }
    std::string payload;
    if (!Read(static_cast<size_t>(n), &payload, timeout_ms)) return std::nullopt;
    return std::make_pair(static_cast<uint8_t>(h[0]) & 0x0F, payload);
  }
};

// Records routed messages; optionally answers each one through the listeners.
class RecordingHandler : public MessageHandler {
 public:
  void HandleRoutedMessage(const std::string& routed) override {
    if (echo_) DeliverToListeners(routed);
    std::lock_guard lock(mutex_);
    messages_.push_back(routed);
    cv_.notify_all();
  }
  bool WaitForCount(size_t n, int timeout_ms = 3000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return messages_.size() >= n; });
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void set_echo(bool on) { echo_ = on; }

  // "open <id> <origin or -->" and "closed <id>", in order.
  void ConnectionOpened(int socket_id, const std::optional<std::string>& origin) override {
    std::lock_guard lock(mutex_);
    events_.push_back("open " + std::to_string(socket_id) + " " + origin.value_or("--"));
  }
  void ConnectionClosed(int socket_id) override {
    std::lock_guard lock(mutex_);
    events_.push_back("closed " + std::to_string(socket_id));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::vector<std::string> events_;
  bool echo_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// The connection id a routed message names ("Skt=17>..." gives 17).
inline int RoutedId(const std::string& routed) {
  return static_cast<int>(
      base::LeadingDecimal(std::string_view(routed).substr(4), INT_MIN, INT_MAX));
}

// A clock on which a sleep ends only when the test lets that much time pass,
// so a test can hold a thread at each of its pauses.
class GatedClock final : public platform::Clock {
 public:
  int64_t NowMs() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void SleepMs(int64_t ms) override {
    std::unique_lock lock(mutex_);
    const int64_t until = now_ + ms;
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until || open_; });
  }
  void Advance(int64_t ms) {
    std::lock_guard lock(mutex_);
    now_ += ms;
    cv_.notify_all();
  }
  // Waits (in real time) until `n` sleeps have begun.
  bool WaitForSleeps(int64_t n, int timeout_ms = 3000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return sleeps_ >= n; });
  }
  // Every sleep, now and later, ends at once.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t now_ = 1'000'000;
  int64_t sleeps_ = 0;
  bool open_ = false;
};

using platform::testing_support::WaitUntil;

// Sends bytes in the pieces given, each only after the listener has read all
// before it, so every piece reaches the server in a read of its own.
inline bool SendInPieces(Client& client, const WebSocketServer& s,
                         const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    const uint64_t target = s.ReceivedBytes() + piece.size();
    if (!client.Send(piece)) return false;
    if (!WaitUntil([&] { return s.ReceivedBytes() >= target; })) return false;
  }
  return true;
}

inline bool WaitActive(const WebSocketServer& s, int timeout_ms = 3000) {
  return WaitUntil([&] { return s.ServerStatusText() == "Active" && s.BoundPort() > 0; },
                   timeout_ms);
}

}  // namespace ombrel::server::testing_support
