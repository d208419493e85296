// The TCP speed service: download and upload data on their own ports and over
// HTTP. Every session holds at most its transfer limit and its time limit, and
// frees everything as soon as its client goes away.

#include <algorithm>
#include <array>

#include "platform/clock.h"
#include "testserver/server_internal.h"
#include "testserver/tcp_metrics.h"

namespace ombrel::testserver {

namespace speed = protocol::speed;

namespace {

constexpr int64_t kLingerMs = 5000;  // after the final answer, for the client to close
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;
// Bytes an upload may send past the transfer limit while it stops: the
// client's last round and its socket buffers.
constexpr uint64_t kUploadSlack = 4 * 1024 * 1024;

// Counts one data connection of a peer for its whole life.
class DataSlot {
 public:
  DataSlot(Server::Impl& s, std::string peer, int* counter)
      : s_(s), peer_(std::move(peer)), counter_(counter) {
    ++*counter_;
    s_.tickets.DataStarted(peer_);
  }
  ~DataSlot() {
    --*counter_;
    s_.tickets.DataEnded(peer_);
  }
  DataSlot(const DataSlot&) = delete;
  DataSlot& operator=(const DataSlot&) = delete;
  const std::string& peer() const { return peer_; }

 private:
  Server::Impl& s_;
  std::string peer_;
  int* counter_;
};

// Streams data from the start until "**STOP**", the transfer limit or the time
// limit; on "**STOP**" answers the marker and the statistics of this very
// connection.
class DownloadSession : public std::enable_shared_from_this<DownloadSession> {
 public:
  DownloadSession(Server::Impl& s, tcp::socket socket, std::string peer, std::string head,
                  std::string leftover)
      : s_(s),
        socket_(std::move(socket)),
        timer_(s.io),
        slot_(s, std::move(peer), &s.download_connections),
        head_(std::move(head)),
        leftover_(std::move(leftover)) {}

  void Start() {
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    phase_ = Phase::kData;
    ArmTimer(s_.options.limits.download_time_limit_ms);
    if (!leftover_.empty() && Scan(leftover_.data(), leftover_.size())) {
      Read();
      return;
    }
    leftover_.clear();
    leftover_.shrink_to_fit();
    Write();
    Read();
  }

 private:
  enum class Phase { kData, kWaitStop, kFinal, kLinger, kClosed };

  void ArmTimer(int64_t ms) {
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;  // re-armed or cancelled
      self->OnTimer();
    });
  }

  void OnTimer() {
    switch (phase_) {
      case Phase::kData:
        // The time limit ends the data; the client may still ask for the
        // statistics for a while.
        phase_ = Phase::kWaitStop;
        ArmTimer(s_.options.limits.stop_wait_ms);
        break;
      default:
        Close();
    }
  }

  // Scans client bytes for "**STOP**"; returns true when it was found.
  bool Scan(const char* data, size_t len) {
    if (stop_.Feed(data, len) == std::string_view::npos) return false;
    OnStop();
    return true;
  }

  void OnStop() {
    if (phase_ != Phase::kData && phase_ != Phase::kWaitStop) return;
    phase_ = Phase::kFinal;
    if (!writing_) SendFinal();
  }

  void Write() {
    if (phase_ != Phase::kData || writing_) return;
    std::string_view chunk;
    if (!head_.empty()) {
      chunk = head_;
    } else {
      uint64_t n = kWriteChunk;
      if (s_.options.xfer) {
        if (sent_ >= s_.options.xfer) {
          phase_ = Phase::kWaitStop;
          ArmTimer(s_.options.limits.stop_wait_ms);
          return;
        }
        n = std::min<uint64_t>(n, s_.options.xfer - sent_);
      }
      const size_t off = static_cast<size_t>(sent_ % (s_.random_data.size() - kWriteChunk));
      chunk = std::string_view(s_.random_data).substr(off, static_cast<size_t>(n));
    }
    writing_ = true;
    socket_.async_write_some(asio::buffer(chunk.data(), chunk.size()),
                             [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                               self->writing_ = false;
                               if (ec) return self->Close();
                               if (!self->head_.empty()) {
                                 self->head_.erase(0, n);
                               } else {
                                 self->sent_ += n;
                               }
                               if (self->phase_ == Phase::kFinal) return self->SendFinal();
                               self->Write();
                             });
  }

  void SendFinal() {
    if (!head_.empty()) {
      // Even a client that stops at once gets a well-formed reply first.
      final_ = head_;
      head_.clear();
    }
    final_ += speed::kMetricsMarker;
    final_ += speed::WriteMetrics(MetricsOfConnection(socket_.native_handle()));
    timer_.cancel();
    asio::async_write(socket_, asio::buffer(final_),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        if (ec) return self->Close();
                        asio::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->phase_ = Phase::kLinger;
                        self->ArmTimer(kLingerMs);
                      });
  }

  void Read() {
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                              // A client that goes away ends the session at once.
                              if (ec) return self->Close();
                              if (self->phase_ == Phase::kData || self->phase_ == Phase::kWaitStop)
                                self->Scan(self->buf_.data(), n);
                              if (self->phase_ != Phase::kClosed) self->Read();
                            });
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    CloseConnection(socket_, timer_);
  }

  Server::Impl& s_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  DataSlot slot_;
  std::string head_;
  std::string leftover_;
  std::string final_;
  Phase phase_ = Phase::kData;
  bool writing_ = false;
  uint64_t sent_ = 0;
  speed::StreamMatcher stop_{speed::kStopCommand};
  std::array<char, 4096> buf_{};
};

// The upload port: "**TESTLENGTH=%d**", data, "**STOP**", then the binary
// upload report and the statistics.
class SocketUploadSession : public std::enable_shared_from_this<SocketUploadSession> {
 public:
  SocketUploadSession(Server::Impl& s, tcp::socket socket, std::string peer)
      : s_(s),
        socket_(std::move(socket)),
        timer_(s.io),
        slot_(s, std::move(peer), &s.upload_connections) {}

  void Start() {
    ArmTimer(s_.options.limits.command_timeout_ms);
    Read();
  }

 private:
  enum class Phase { kCommand, kData, kFinal, kLinger, kClosed };

  void ArmTimer(int64_t ms) {
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->Close();  // every phase ends at its time limit
    });
  }

  void Read() {
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                              if (ec) return self->Close();
                              self->OnData(self->buf_.data(), n);
                              if (self->phase_ != Phase::kClosed) self->Read();
                            });
  }

  void OnData(const char* data, size_t len) {
    if (phase_ == Phase::kCommand) {
      const size_t take = std::min(len, speed::kMaxTestLengthCommand - command_.size());
      command_.append(data, take);
      const speed::TestLengthCommand cmd = speed::ParseTestLengthCommand(command_);
      if (cmd.status == speed::TestLengthCommand::Status::kBad ||
          (cmd.status == speed::TestLengthCommand::Status::kNeedMore &&
           command_.size() >= speed::kMaxTestLengthCommand)) {
        return Close();  // not our protocol
      }
      if (cmd.status == speed::TestLengthCommand::Status::kNeedMore) return;
      const Limits& l = s_.options.limits;
      test_length_ms_ = std::clamp<int64_t>(cmd.test_length_ms, 1, l.max_test_length_ms);
      if (cmd.test_length_ms == 0) test_length_ms_ = std::min<int64_t>(8000, l.max_test_length_ms);
      phase_ = Phase::kData;
      ArmTimer(2 * test_length_ms_ + l.upload_grace_ms);
      // Bytes after the command in this piece are data already.
      const size_t used_of_piece = cmd.consumed - (command_.size() - take);
      command_.clear();
      data += used_of_piece;
      len -= used_of_piece;
      if (len == 0) return;
    }
    if (phase_ != Phase::kData) return;  // anything after "**STOP**" is ignored
    received_ += len;
    const size_t end = stop_.Feed(data, len);
    const int64_t now = platform::NowMs();
    if (end == std::string_view::npos) {
      counter_.Add(len, now, test_length_ms_, s_.options.xfer);
      if (s_.options.xfer && received_ > s_.options.xfer + kUploadSlack) Close();
      return;
    }
    // The command's bytes are not data; some of them may have come with the
    // previous piece and were counted then.
    const size_t stop_len = speed::kStopCommand.size();
    if (end >= stop_len) {
      counter_.Add(end - stop_len, now, test_length_ms_, s_.options.xfer);
    } else {
      counter_.Remove(stop_len - end);
    }
    SendReport();
  }

  void SendReport() {
    phase_ = Phase::kFinal;
    final_ = speed::EncodeUploadReport(counter_.samples());
    final_ += speed::WriteMetrics(MetricsOfConnection(socket_.native_handle()));
    counter_.samples().clear();
    counter_.samples().shrink_to_fit();
    asio::async_write(socket_, asio::buffer(final_),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        if (ec) return self->Close();
                        asio::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->phase_ = Phase::kLinger;
                        self->ArmTimer(kLingerMs);
                      });
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    CloseConnection(socket_, timer_);
  }

  Server::Impl& s_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  DataSlot slot_;
  Phase phase_ = Phase::kCommand;
  std::string command_;
  int64_t test_length_ms_ = 0;
  uint64_t received_ = 0;
  ReceiveCounter counter_;
  speed::StreamMatcher stop_{speed::kStopCommand};
  std::string final_;
  std::array<char, kReadChunk> buf_{};
};

// The body of "uploadtest": counted into its upload record until the body
// ends, the transfer limit or the time limit; answered with a short 200.
class HttpUploadSession : public std::enable_shared_from_this<HttpUploadSession> {
 public:
  HttpUploadSession(Server::Impl& s, tcp::socket socket, std::string peer,
                    std::shared_ptr<UploadRecord> record, uint64_t content_length,
                    int64_t test_length_ms)
      : s_(s),
        socket_(std::move(socket)),
        timer_(s.io),
        slot_(s, std::move(peer), &s.upload_connections),
        record_(std::move(record)),
        remaining_(content_length),
        test_length_ms_(test_length_ms) {}

  ~HttpUploadSession() { Finish(); }

  void Start(const std::string& leftover) {
    record_->started = true;
    record_->active = true;
    record_->unread_bytes = [weak = weak_from_this()]() -> size_t {
      const auto self = weak.lock();
      if (!self || !self->socket_.is_open()) return 0;
      asio::error_code ec;
      const size_t n = self->socket_.available(ec);
      return ec ? 0 : n;
    };
    record_->live_metrics = [weak = weak_from_this()] {
      const auto self = weak.lock();
      return self && self->socket_.is_open() ? MetricsOfConnection(self->socket_.native_handle())
                                             : speed::AcmMetrics{};
    };
    record_->last_data_ms = platform::NowMs();
    ArmTimer(2 * test_length_ms_ + s_.options.limits.upload_grace_ms);
    if (!leftover.empty()) OnData(leftover.data(), leftover.size());
    if (remaining_ == 0 && phase_ == Phase::kData) Answer();
    Read();
  }

 private:
  enum class Phase { kData, kAnswer, kLinger, kClosed };

  void ArmTimer(int64_t ms) {
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (self->phase_ == Phase::kData) return self->Answer();
      self->Close();
    });
  }

  // One read at a time for the whole session; after the answer what arrives is
  // dropped until the client closes.
  void Read() {
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                              if (ec) return self->Close();
                              if (self->phase_ == Phase::kData) self->OnData(self->buf_.data(), n);
                              if (self->phase_ != Phase::kClosed) self->Read();
                            });
  }

  void OnData(const char* /*data*/, size_t len) {
    const uint64_t n = std::min<uint64_t>(len, remaining_);
    remaining_ -= n;
    received_ += n;
    const int64_t now = platform::NowMs();
    record_->counter.Add(n, now, test_length_ms_, s_.options.xfer);
    record_->last_data_ms = now;
    if (remaining_ == 0 || (s_.options.xfer && received_ > s_.options.xfer + kUploadSlack)) {
      Answer();
    }
  }

  void Answer() {
    Finish();
    phase_ = Phase::kAnswer;
    static const std::string kReply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
        "Connection: close\r\n\r\nok\n";
    asio::async_write(socket_, asio::buffer(kReply),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        if (ec) return self->Close();
                        asio::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->phase_ = Phase::kLinger;
                        self->ArmTimer(kLingerMs);
                      });
  }

  // Hands the counts and this connection's statistics to the record, once.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (socket_.is_open()) record_->final_metrics = MetricsOfConnection(socket_.native_handle());
    record_->active = false;
    record_->unread_bytes = nullptr;
    record_->live_metrics = nullptr;
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    Finish();
    phase_ = Phase::kClosed;
    CloseConnection(socket_, timer_);
  }

  Server::Impl& s_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  DataSlot slot_;
  std::shared_ptr<UploadRecord> record_;
  uint64_t remaining_;
  int64_t test_length_ms_;
  uint64_t received_ = 0;
  bool finished_ = false;
  Phase phase_ = Phase::kData;
  std::array<char, kReadChunk> buf_{};
};

}  // namespace

void StartDownload(Server::Impl& server, tcp::socket socket, std::string peer, std::string head,
                   std::string leftover) {
  std::make_shared<DownloadSession>(server, std::move(socket), std::move(peer), std::move(head),
                                    std::move(leftover))
      ->Start();
}

void StartSocketUpload(Server::Impl& server, tcp::socket socket, std::string peer) {
  std::make_shared<SocketUploadSession>(server, std::move(socket), std::move(peer))->Start();
}

void StartHttpUpload(Server::Impl& server, tcp::socket socket, std::string peer,
                     std::shared_ptr<UploadRecord> record, uint64_t content_length,
                     int64_t test_length_ms, std::string leftover) {
  std::make_shared<HttpUploadSession>(server, std::move(socket), std::move(peer), std::move(record),
                                      content_length, test_length_ms)
      ->Start(leftover);
}

}  // namespace ombrel::testserver
