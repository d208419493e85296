#pragma once

// The TCP speed service: download and upload data on their own ports and over
// HTTP, the upload records of the HTTP transport, and the speed group of the
// configuration reply.

#include <asio.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/speed_wire.h"
#include "testserver/address_counter.h"
#include "testserver/options.h"
#include "testserver/random_source.h"
#include "testserver/service.h"

namespace ombrel::testserver {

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

// The upload records, oldest first. Records past their lifetime are forgotten,
// and when the book is full the oldest one that is not receiving makes room;
// an upload still receiving is never dropped under its client.
class UploadBook {
 public:
  UploadBook(int max_records, int64_t lifetime_ms)
      : max_records_(static_cast<size_t>(std::max(1, max_records))), lifetime_ms_(lifetime_ms) {}

  // A new record with a fresh id; null when every record kept is receiving.
  std::shared_ptr<UploadRecord> Create(int64_t now_ms, RandomSource& random);
  std::shared_ptr<UploadRecord> Find(std::string_view id) const;
  size_t size() const { return records_.size(); }

 private:
  size_t max_records_;
  int64_t lifetime_ms_;
  std::map<std::string, std::shared_ptr<UploadRecord>, std::less<>> records_;
  std::deque<std::string> order_;  // oldest first
};

// The test length an upload runs for: the upload port's command (0 asks for
// the default) and the HTTP upload's "to=" parameter (absent: the default),
// both within the server's maximum.
int64_t SocketUploadTestLength(int64_t requested_ms, const Limits& limits);
int64_t HttpUploadTestLength(std::optional<std::string_view> to_param, const Limits& limits);

class SpeedService final : public Service {
 public:
  SpeedService();
  ~SpeedService() override;

  bool Start(ServiceHost& host, std::string* error) override;
  void AppendConfig(std::string_view peer, std::string* out) const override;
  void AppendPlugins(std::vector<std::string>* names) const override;

  // --- shared with its sessions, on the event loop thread ---
  ServiceHost& host() { return *host_; }
  const Options& options() const { return host_->options(); }
  // The kernel's statistics of a data connection, or none at all when the
  // server is told to keep them to itself.
  protocol::speed::AcmMetrics ConnectionMetrics(int fd) const;
  int64_t NowMs() { return host_->timekeeper().NowMs(); }
  const std::string& random_data() const { return random_data_; }
  // Data connections open, in all and per client address.
  AddressCounter download_connections;
  AddressCounter upload_connections;
  // True when `peer` may not open another connection on the port these count.
  bool AddressFull(const AddressCounter& counts, std::string_view peer) const;

 private:
  void BeginDownload(const std::shared_ptr<HttpExchange>& ex);
  void CreateUpload(const std::shared_ptr<HttpExchange>& ex);
  void BeginUpload(const std::shared_ptr<HttpExchange>& ex);
  void GetUpload(const std::shared_ptr<HttpExchange>& ex);
  void WaitForUpload(const std::shared_ptr<HttpExchange>& ex,
                     const std::shared_ptr<UploadRecord>& record, int64_t since_ms);

  ServiceHost* host_ = nullptr;
  std::string random_data_;  // payload of downloads; never holds a 0x01 byte
  std::unique_ptr<UploadBook> uploads_;
  Listener* download_ = nullptr;
  Listener* upload_ = nullptr;
};

}  // namespace ombrel::testserver
