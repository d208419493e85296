#pragma once

// For tests only: a blocking TCP client for servers under test, on the
// platform sockets. Every wait is bounded.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/socket.h"

namespace ombrel::platform::testing_support {

class LoopbackClient {
 public:
  LoopbackClient() = default;
  // Connects to 127.0.0.1:port at once; see connected().
  explicit LoopbackClient(uint16_t port) { Connect("127.0.0.1", port); }

  bool Connect(const std::string& ip, int port) {
    auto addr = SockAddr::Parse(ip, static_cast<uint16_t>(port));
    if (!addr) return false;
    socket_ = Socket::Open(addr->family(), SocketType::kStream);
    connected_ = socket_.valid() && socket_.Connect(*addr) == 0;
    return connected_;
  }
  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const long n = socket_.Send(bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads exactly n bytes; false on close or timeout.
  bool Read(size_t n, std::string* out, int timeout_ms = 3000) {
    *out = ReadAll(timeout_ms, nullptr, n);
    return out->size() == n;
  }

  // Reads until the peer closes, `max` bytes arrived, or timeout_ms passes.
  // *closed tells whether the peer closed (or the connection failed).
  std::string ReadAll(int64_t timeout_ms, bool* closed = nullptr, size_t max = SIZE_MAX) {
    std::string out;
    const int64_t end = NowMs() + timeout_ms;
    if (closed) *closed = false;
    char buf[65536];
    while (out.size() < max) {
      const int64_t left = end - NowMs();
      if (left <= 0 || WaitReadable(socket_, static_cast<int>(left)) != 1) break;
      const long n = socket_.Recv(buf, std::min(sizeof buf, max - out.size()));
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Everything that arrives within ms (stops early on close).
  std::string Drain(int ms) { return ReadAll(ms); }

  // True when the server closes the connection within ms; *extra gets any
  // bytes that came before the close.
  bool ClosedWithin(int ms, std::string* extra = nullptr) {
    bool closed = false;
    const std::string before = ReadAll(ms, &closed);
    if (extra) extra->append(before);
    return closed;
  }

  void Close() { socket_.Close(); }
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  bool connected_ = false;
};

}  // namespace ombrel::platform::testing_support
