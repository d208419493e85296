#pragma once

// A tiny HTTP server on 127.0.0.1 for tests: one thread, one connection at a
// time. Each request is read whole (header block and Content-Length body),
// recorded, and handed to a script that writes whatever bytes it likes, may
// pause, and ends the connection by returning.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/decimal.h"
#include "base/text_case.h"
#include "platform/clock.h"
#include "platform/loopback_listener_test_util.h"
#include "platform/socket.h"

namespace ombrel::engine::testutil {

struct RecordedRequest {
  std::string head;  // request line and headers, up to and including the blank line
  std::string body;
  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
  // Value of the first header with this name (any case), "" when absent.
  std::string Header(std::string_view name) const { return Find(name).value_or(""); }
  bool HasHeader(std::string_view name) const { return Find(name).has_value(); }

 private:
  std::optional<std::string> Find(std::string_view name) const {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const size_t start = pos + 2;
      const size_t end = head.find("\r\n", start);
      const std::string line = head.substr(start, end - start);
      if (line.size() > name.size() && line[name.size()] == ':' &&
          base::StartsWithNoCase(line, name)) {
        size_t v = name.size() + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
      pos = end;
    }
    return std::nullopt;
  }
};

// Reads one request from conn: the header block and, unless head_only, the
// Content-Length body. Gives up after timeout_ms or once stopping is set;
// false when not even the header block arrived.
inline bool ReadHttpRequest(platform::Socket& conn, RecordedRequest* request,
                            const std::atomic<bool>& stopping, bool head_only = false,
                            int timeout_ms = 3000) {
  std::string data;
  char buf[4096];
  const int64_t end = platform::NowMs() + timeout_ms;
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (stopping || platform::NowMs() > end) return false;
    if (platform::WaitReadable(conn, 20) != 1) continue;
    // A head alone must not swallow the bytes behind it.
    const long n = conn.Recv(buf, head_only ? 1 : sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  request->head = data.substr(0, head_end + 4);
  request->body = data.substr(head_end + 4);
  if (head_only) return true;
  size_t length = 0;
  const std::string cl = request->Header("Content-Length");
  if (!cl.empty()) length = static_cast<size_t>(base::LeadingDecimal(cl, 0, INT32_MAX));
  while (request->body.size() < length) {
    if (stopping || platform::NowMs() > end) break;
    if (platform::WaitReadable(conn, 20) != 1) continue;
    const long n = conn.Recv(buf, sizeof buf);
    if (n <= 0) break;
    request->body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

class LoopbackHttpServer {
 public:
  class Connection {
   public:
    Connection(platform::Socket* socket, const std::atomic<bool>* stopping)
        : socket_(socket), stopping_(stopping) {}
    void Send(std::string_view bytes) {
      size_t sent = 0;
      while (sent < bytes.size()) {
        if (platform::WaitWritable(*socket_, 1000) != 1) return;
        long n = socket_->Send(bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    }
    // Sleeps, but returns early when the server is being stopped.
    void Pause(int ms) {
      int64_t end = platform::NowMs() + ms;
      while (!stopping_->load() && platform::NowMs() < end) platform::SleepMs(5);
    }

   private:
    platform::Socket* socket_;
    const std::atomic<bool>* stopping_;
  };
  using Script = std::function<void(const RecordedRequest&, Connection&)>;

  explicit LoopbackHttpServer(Script script) : script_(std::move(script)) {}

  int port() const { return listener_.port(); }
  std::vector<RecordedRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t request_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }

  // A complete response with the given status line tail, extra header lines
  // (each ending in "\r\n") and body, with its Content-Length.
  static std::string Response(std::string_view status, std::string_view headers,
                              std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\n";
    out += headers;
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
  }

 private:
  void Serve(platform::Socket& conn, std::atomic<bool>& stopping) {
    RecordedRequest request;
    if (!ReadHttpRequest(conn, &request, stopping)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    Connection c(&conn, &stopping);
    script_(request, c);
    conn.ShutdownWrite();
    // Let the client see the end before the descriptor goes.
    char sink[256];
    for (int i = 0; i < 20 && platform::WaitReadable(conn, 10) == 1; ++i) {
      if (conn.Recv(sink, sizeof sink) <= 0) break;
    }
  }

  Script script_;
  std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  // Last: its thread uses everything above, and it is joined first.
  platform::testing_support::LoopbackListener listener_{
      [this](platform::Socket& conn, std::atomic<bool>& stopping) { Serve(conn, stopping); },
      platform::testing_support::LoopbackListener::Mode::kOneAtATime};
};

}  // namespace ombrel::engine::testutil
