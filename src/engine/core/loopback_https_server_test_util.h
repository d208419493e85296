#pragma once

// A tiny https server on 127.0.0.1 for tests, with certificates of a
// throwaway CA made on the spot: the agent's own TLS server side on one
// connection at a time. As a stand-in for a forward proxy it can first take a
// CONNECT request in plain text and answer it, then talk TLS on the same
// connection, as the far end of the tunnel would.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/loopback_listener_test_util.h"
#include "platform/socket.h"
#include "server/tls_context.h"
#include "server/tls_test_util.h"

namespace ombrel::engine::testutil {

class LoopbackHttpsServer {
 public:
  // The name the certificate is for; it also names 127.0.0.1 and ::1.
  static constexpr const char* kName = server::testing_support::TestPki::kName;

  // response: the bytes sent after each request. proxy_status: 0 for a plain
  // https server, else the status the CONNECT stand-in answers with.
  explicit LoopbackHttpsServer(std::string response, int proxy_status = 0)
      : response_(std::move(response)), proxy_status_(proxy_status) {
    ca_path_ = pki_.dir + "/ca.pem";
    other_ca_path_ = pki_.dir + "/other-ca.pem";
    server::testing_support::WriteCertPem(ca_path_, pki_.ca.get());
    server::testing_support::WriteCertPem(other_ca_path_, pki_.other_ca.get());
    context_ = server::CreateTlsServerContext({pki_.leaf_cert_path, pki_.leaf_key_path});
  }

  int port() const { return listener_.port(); }
  // The CA that signed the server's certificate, and one that did not.
  const std::string& ca_path() const { return ca_path_; }
  const std::string& other_ca_path() const { return other_ca_path_; }
  bool ready() const { return context_ != nullptr; }

  // Request heads that arrived through TLS, and the CONNECT requests.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  // Connections that ended before a whole handshake.
  int failed_handshakes() const { return failed_handshakes_.load(); }

 private:
  static constexpr int kLimitMs = 5000;

  // Reads up to and with the blank line, one byte at a time so that nothing
  // of the TLS bytes behind it is taken.
  static bool ReadPlainHead(platform::Socket& conn, std::string* head) {
    const int64_t end = platform::NowMs() + kLimitMs;
    char c;
    while (head->find("\r\n\r\n") == std::string::npos) {
      if (platform::NowMs() > end) return false;
      if (platform::WaitReadable(conn, 20) != 1) continue;
      if (conn.Recv(&c, 1) != 1) return false;
      head->push_back(c);
    }
    return true;
  }

  static void SendPlain(platform::Socket& conn, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      if (platform::WaitWritable(conn, 1000) != 1) return;
      const long n = conn.Send(text.data() + sent, text.size() - sent);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void Serve(platform::Socket& conn) {
    conn.SetNonBlocking(true);
    if (proxy_status_ != 0) {
      std::string head;
      if (!ReadPlainHead(conn, &head)) return;
      {
        std::lock_guard lock(mutex_);
        connects_.push_back(head);
      }
      SendPlain(conn, "HTTP/1.1 " + std::to_string(proxy_status_) + " Tunnel\r\n\r\n");
      if (proxy_status_ / 100 != 2) return;
    }
    if (!context_) return;
    std::unique_ptr<server::TlsConnection> tls = context_->NewConnection(conn.fd());
    const int64_t end = platform::NowMs() + kLimitMs;
    for (;;) {
      const auto step = tls->Handshake();
      if (step == server::TlsConnection::Step::kDone) break;
      if (step == server::TlsConnection::Step::kFailed || platform::NowMs() > end) {
        failed_handshakes_.fetch_add(1);
        return;
      }
      if (step == server::TlsConnection::Step::kWantRead) {
        platform::WaitReadable(conn, 20);
      } else {
        platform::WaitWritable(conn, 20);
      }
    }
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (platform::NowMs() > end) return;
      if (!tls->HasPending() && platform::WaitReadable(conn, 20) != 1) continue;
      const long n = tls->Read(buffer, sizeof buffer);
      if (n < 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head.substr(0, head.find("\r\n\r\n") + 4));
    }
    size_t sent = 0;
    while (sent < response_.size() && platform::NowMs() < end) {
      const long n = tls->Write(response_.data() + sent, response_.size() - sent);
      if (n < 0) return;
      if (n == 0) {
        platform::WaitWritable(conn, 20);
        continue;
      }
      sent += static_cast<size_t>(n);
    }
    tls->Shutdown();
  }

  server::testing_support::TestPki pki_;
  std::string ca_path_;
  std::string other_ca_path_;
  std::unique_ptr<server::TlsServerContext> context_;
  std::string response_;
  int proxy_status_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> connects_;
  std::atomic<int> failed_handshakes_{0};
  // Last: its thread uses everything above, and it is joined first.
  platform::testing_support::LoopbackListener listener_{
      [this](platform::Socket& conn, std::atomic<bool>&) { Serve(conn); },
      platform::testing_support::LoopbackListener::Mode::kOneAtATime};
};

}  // namespace ombrel::engine::testutil
