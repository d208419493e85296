#pragma once

// What the HTTP side and the speed service of the server share. One event loop
// thread runs every handler, so none of this needs a lock.

#include <asio.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "protocol/speed_wire.h"
#include "testserver/options.h"
#include "testserver/report_store.h"
#include "testserver/server.h"

namespace ombrel::testserver {

using asio::ip::tcp;

// Counts received bytes per millisecond from the first data byte on, keeping
// only the milliseconds inside the test length (the agent has no room for
// others).
class ReceiveCounter {
 public:
  void Add(uint64_t n, int64_t now_ms, int64_t test_length_ms, uint64_t limit) {
    if (limit && total_ >= limit) return;
    if (limit) n = std::min<uint64_t>(n, limit - total_);
    if (n == 0) return;
    if (!started_) {
      started_ = true;
      first_ms_ = now_ms;
    }
    total_ += n;
    const int64_t ms = now_ms - first_ms_;
    if (ms < 0 || ms >= test_length_ms) return;
    if (!samples_.empty() && samples_.back().ms == static_cast<uint32_t>(ms)) {
      samples_.back().bytes = Saturate(uint64_t{samples_.back().bytes} + n);
    } else {
      samples_.push_back({static_cast<uint32_t>(ms), Saturate(n)});
    }
  }
  // Takes back bytes that turned out to be part of a command.
  void Remove(uint64_t n) {
    n = std::min(n, total_);
    total_ -= n;
    while (n > 0 && !samples_.empty()) {
      const uint64_t take = std::min<uint64_t>(n, samples_.back().bytes);
      samples_.back().bytes -= static_cast<uint32_t>(take);
      n -= take;
      if (samples_.back().bytes == 0) samples_.pop_back();
      if (take == 0) break;
    }
  }
  uint64_t total() const { return total_; }
  std::vector<protocol::speed::UploadSample>& samples() { return samples_; }

 private:
  static uint32_t Saturate(uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
  }
  bool started_ = false;
  int64_t first_ms_ = 0;
  uint64_t total_ = 0;
  std::vector<protocol::speed::UploadSample> samples_;
};

// One HTTP upload: made by "createupload", filled by the upload's POST, read by
// "getupload".
struct UploadRecord {
  std::string id;
  int64_t created_ms = 0;
  bool started = false;  // the POST arrived
  bool active = false;   // the POST is still receiving
  // While active: bytes received by the kernel but not read yet, and the
  // statistics of the upload's connection now.
  std::function<size_t()> unread_bytes;
  std::function<protocol::speed::AcmMetrics()> live_metrics;
  int64_t last_data_ms = 0;
  ReceiveCounter counter;
  protocol::speed::AcmMetrics final_metrics;  // taken when the POST ended
};

// Tests count as running from their ticket until their data connections are
// over: a granted ticket holds a lease until the peer opens a data connection
// (or the lease runs out); a peer with open data connections is one running
// test however many connections it uses.
class TicketBook {
 public:
  // Grants a ticket unless `max_tests` (> 0) are running.
  bool Grant(const std::string& peer, int64_t now_ms, int max_tests, int64_t lease_ms) {
    Expire(now_ms);
    if (max_tests > 0 && Running() >= static_cast<size_t>(max_tests)) return false;
    leases_.push_back({peer, now_ms + lease_ms});
    return true;
  }
  void DataStarted(const std::string& peer) {
    ++active_[peer];
    std::erase_if(leases_, [&](const Lease& l) { return l.peer == peer; });
  }
  void DataEnded(const std::string& peer) {
    auto it = active_.find(peer);
    if (it != active_.end() && --it->second <= 0) active_.erase(it);
  }
  size_t Running() const { return active_.size() + leases_.size(); }

 private:
  struct Lease {
    std::string peer;
    int64_t expires_ms;
  };
  void Expire(int64_t now_ms) {
    std::erase_if(leases_, [&](const Lease& l) { return l.expires_ms <= now_ms; });
  }
  std::vector<Lease> leases_;
  std::map<std::string, int> active_;
};

struct Server::Impl {
  explicit Impl(Options o);
  ~Impl();

  // --- state (declared before the event loop so that handlers destroyed with
  // the loop can still reach it) ---
  Options options;
  std::unique_ptr<ReportStore> store;
  TicketBook tickets;
  std::map<std::string, std::shared_ptr<UploadRecord>> uploads;
  std::deque<std::string> upload_order;  // oldest first, for eviction
  int http_connections = 0;
  int download_connections = 0;
  int upload_connections = 0;
  size_t report_bytes_in_flight = 0;
  uint64_t next_ticket = 1;
  std::string random_data;  // payload of downloads; never holds a 0x01 byte
  std::string access_digest;
  std::mt19937_64 rng;
  std::vector<std::string> listening;
  uint16_t http_port = 0;
  uint16_t download_port = 0;
  uint16_t upload_port = 0;
  bool stopping = false;

  // --- event loop and its sockets ---
  asio::io_context io{1};
  asio::signal_set signals{io};
  tcp::acceptor http_acceptor{io};
  tcp::acceptor download_acceptor{io};
  tcp::acceptor upload_acceptor{io};

  void Log(const std::string& line);
  bool Listen(tcp::acceptor& acceptor, uint16_t port, const char* name, uint16_t* bound_port,
              std::string* error);
  void AcceptHttp();
  void AcceptDownload();
  void AcceptUpload();
  void Shutdown();
  void RetryLater(std::function<void()> again);

  std::shared_ptr<UploadRecord> CreateUpload();
  std::shared_ptr<UploadRecord> FindUpload(const std::string& id);
};

// The peer address as text ("1.2.3.4", "::1"); IPv4 in IPv6 shows as IPv4.
std::string PeerText(const tcp::socket& socket);

// Speed service sessions. `head` is sent before the data (the HTTP response
// head for the HTTP transport); `leftover` is what the client sent after its
// request head.
void StartDownload(Server::Impl& server, tcp::socket socket, std::string peer, std::string head,
                   std::string leftover);
void StartSocketUpload(Server::Impl& server, tcp::socket socket, std::string peer);
void StartHttpUpload(Server::Impl& server, tcp::socket socket, std::string peer,
                     std::shared_ptr<UploadRecord> record, uint64_t content_length,
                     int64_t test_length_ms, std::string leftover);

// Ends a connection: its time limit is cancelled and the socket closed, so
// every pending operation completes with an error and drops its reference to
// the session that owns both.
inline void CloseConnection(asio::ip::tcp::socket& socket, asio::steady_timer& timer) {
  asio::error_code ignored;
  timer.cancel();
  socket.close(ignored);
}

}  // namespace ombrel::testserver
