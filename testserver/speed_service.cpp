// The TCP speed service: download and upload data on their own ports and over
// HTTP. Every session holds at most its transfer limit and its time limit, and
// frees everything as soon as its client goes away.

#include "testserver/speed_service.h"

#include <algorithm>
#include <array>
#include <utility>

#include "protocol/server_protocol.h"
#include "protocol/version.h"
#include "testserver/form_codec.h"
#include "testserver/listener.h"
#include "testserver/tcp_metrics.h"

namespace ombrel::testserver {

namespace speed = protocol::speed;
namespace proto = protocol::server;
using asio::ip::tcp;

namespace {

constexpr int64_t kLingerMs = 5000;  // after the final answer, for the client to close
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;
// Bytes an upload may send past the transfer limit while it stops: the
// client's last round and its socket buffers.
constexpr uint64_t kUploadSlack = 4 * 1024 * 1024;
constexpr size_t kRandomDataSize = 256 * 1024 + 64 * 1024;
constexpr int64_t kDefaultTestLengthMs = 8000;
constexpr int64_t kUploadQuietMs = 150;       // no data this long: the upload is over
constexpr int64_t kUploadSettleMaxMs = 2000;  // longest wait for that
constexpr int64_t kUploadPollMs = 50;

// Counts one data connection of a peer for its whole life.
class DataSlot {
 public:
  DataSlot(SpeedService& s, std::string peer, AddressCounter* counter)
      : s_(s), peer_(std::move(peer)), counter_(counter) {
    counter_->Add(peer_);
    s_.host().tickets().DataStarted(peer_);
  }
  ~DataSlot() {
    counter_->Remove(peer_);
    s_.host().tickets().DataEnded(peer_);
  }
  DataSlot(const DataSlot&) = delete;
  DataSlot& operator=(const DataSlot&) = delete;
  const std::string& peer() const { return peer_; }

 private:
  SpeedService& s_;
  std::string peer_;
  AddressCounter* counter_;
};

// Cuts a data connection whose data has stopped moving: a client that holds a
// slot without using it frees it within the idle limit rather than at the end
// of the test's time limit. One timer per connection, re-armed only when it
// fires, however often data moves.
class IdleWatch {
 public:
  explicit IdleWatch(SpeedService& s) : s_(s), timer_(s.host().timekeeper()) {}

  // From now on, `cut` runs once the data has not moved for the idle limit
  // while `watching` holds; `keep` (the connection) stays alive while the
  // watch waits. Both functions run on the loop with the connection alive.
  void Start(std::shared_ptr<void> keep, std::function<bool()> watching,
             std::function<void()> cut) {
    watching_ = std::move(watching);
    cut_ = std::move(cut);
    Moved();
    Arm(std::move(keep), s_.options().limits.data_idle_timeout_ms);
  }
  void Moved() { last_ms_ = s_.NowMs(); }
  void Stop() { timer_.cancel(); }

 private:
  void Arm(std::shared_ptr<void> keep, int64_t ms) {
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([this, keep = std::move(keep)](const asio::error_code& ec) {
      if (ec || !watching_()) return;
      const int64_t limit = s_.options().limits.data_idle_timeout_ms;
      const int64_t quiet = s_.NowMs() - last_ms_;
      if (quiet >= limit) return cut_();
      Arm(keep, limit - quiet);
    });
  }

  SpeedService& s_;
  Deadline timer_;
  std::function<bool()> watching_;
  std::function<void()> cut_;
  int64_t last_ms_ = 0;
};

// Streams data from the start until "**STOP**", the transfer limit or the time
// limit; on "**STOP**" answers the marker and the statistics of this very
// connection.
class DownloadSession : public std::enable_shared_from_this<DownloadSession> {
 public:
  DownloadSession(SpeedService& s, tcp::socket socket, std::string peer, std::string head,
                  std::string leftover)
      : s_(s),
        socket_(std::move(socket)),
        timer_(s.host().timekeeper()),
        slot_(s, std::move(peer), &s.download_connections),
        idle_(s),
        head_(std::move(head)),
        leftover_(std::move(leftover)) {}

  void Start() {
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    phase_ = Phase::kData;
    ArmTimer(s_.options().limits.download_time_limit_ms);
    // A client that stops reading, during the data or before it has taken the
    // final answer, is cut.
    idle_.Start(
        shared_from_this(), [this] { return phase_ == Phase::kData || phase_ == Phase::kFinal; },
        [this] { Close(); });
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
        ArmTimer(s_.options().limits.stop_wait_ms);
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
    if (phase_ == Phase::kWaitStop) {
      // The idle watch ended with the data; it watches the final answer.
      idle_.Start(
          shared_from_this(), [this] { return phase_ == Phase::kFinal; }, [this] { Close(); });
    }
    idle_.Moved();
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
      if (s_.options().xfer) {
        if (sent_ >= s_.options().xfer) {
          phase_ = Phase::kWaitStop;
          ArmTimer(s_.options().limits.stop_wait_ms);
          return;
        }
        n = std::min<uint64_t>(n, s_.options().xfer - sent_);
      }
      const size_t off = static_cast<size_t>(sent_ % (s_.random_data().size() - kWriteChunk));
      chunk = std::string_view(s_.random_data()).substr(off, static_cast<size_t>(n));
    }
    writing_ = true;
    socket_.async_write_some(asio::buffer(chunk.data(), chunk.size()),
                             [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                               self->writing_ = false;
                               if (ec) return self->Close();
                               if (n > 0) self->idle_.Moved();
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
    final_ += speed::WriteMetrics(s_.ConnectionMetrics(socket_.native_handle()));
    timer_.cancel();
    asio::async_write(socket_, asio::buffer(final_),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        if (ec) return self->Close();
                        asio::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->phase_ = Phase::kLinger;
                        self->idle_.Stop();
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
    idle_.Stop();
    CloseConnection(socket_, timer_);
  }

  SpeedService& s_;
  tcp::socket socket_;
  Deadline timer_;
  DataSlot slot_;
  IdleWatch idle_;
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
  SocketUploadSession(SpeedService& s, tcp::socket socket, std::string peer)
      : s_(s),
        socket_(std::move(socket)),
        timer_(s.host().timekeeper()),
        slot_(s, std::move(peer), &s.upload_connections),
        idle_(s) {}

  void Start() {
    ArmTimer(s_.options().limits.command_timeout_ms);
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
      const Limits& l = s_.options().limits;
      test_length_ms_ = SocketUploadTestLength(cmd.test_length_ms, l);
      phase_ = Phase::kData;
      ArmTimer(2 * test_length_ms_ + l.upload_grace_ms);
      idle_.Start(
          shared_from_this(), [this] { return phase_ == Phase::kData; }, [this] { Close(); });
      // Bytes after the command in this piece are data already.
      const size_t used_of_piece = cmd.consumed - (command_.size() - take);
      command_.clear();
      data += used_of_piece;
      len -= used_of_piece;
      if (len == 0) return;
    }
    if (phase_ != Phase::kData) return;  // anything after "**STOP**" is ignored
    idle_.Moved();
    received_ += len;
    const size_t end = stop_.Feed(data, len);
    const int64_t now = s_.NowMs();
    if (end == std::string_view::npos) {
      counter_.Add(len, now, test_length_ms_, s_.options().xfer);
      if (s_.options().xfer && received_ > s_.options().xfer + kUploadSlack) Close();
      return;
    }
    // The command's bytes are not data; some of them may have come with the
    // previous piece and were counted then.
    const size_t stop_len = speed::kStopCommand.size();
    if (end >= stop_len) {
      counter_.Add(end - stop_len, now, test_length_ms_, s_.options().xfer);
    } else {
      counter_.Remove(stop_len - end);
    }
    SendReport();
  }

  void SendReport() {
    phase_ = Phase::kFinal;
    final_ = speed::EncodeUploadReport(counter_.samples());
    final_ += speed::WriteMetrics(s_.ConnectionMetrics(socket_.native_handle()));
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
    idle_.Stop();
    CloseConnection(socket_, timer_);
  }

  SpeedService& s_;
  tcp::socket socket_;
  Deadline timer_;
  DataSlot slot_;
  IdleWatch idle_;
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
  HttpUploadSession(SpeedService& s, tcp::socket socket, std::string peer,
                    std::shared_ptr<UploadRecord> record, uint64_t content_length,
                    int64_t test_length_ms)
      : s_(s),
        socket_(std::move(socket)),
        timer_(s.host().timekeeper()),
        slot_(s, std::move(peer), &s.upload_connections),
        idle_(s),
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
      return self && self->socket_.is_open()
                 ? self->s_.ConnectionMetrics(self->socket_.native_handle())
                 : speed::AcmMetrics{};
    };
    record_->last_data_ms = s_.NowMs();
    ArmTimer(2 * test_length_ms_ + s_.options().limits.upload_grace_ms);
    // A body that stops coming ends the upload as its time limit would.
    idle_.Start(
        shared_from_this(), [this] { return phase_ == Phase::kData; }, [this] { Answer(); });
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
    idle_.Moved();
    const int64_t now = s_.NowMs();
    record_->counter.Add(n, now, test_length_ms_, s_.options().xfer);
    record_->last_data_ms = now;
    if (remaining_ == 0 || (s_.options().xfer && received_ > s_.options().xfer + kUploadSlack)) {
      Answer();
    }
  }

  void Answer() {
    Finish();
    phase_ = Phase::kAnswer;
    reply_ = ResponseHead(200, "text/plain", 3, false) + "ok\n";
    asio::async_write(socket_, asio::buffer(reply_),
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
    if (socket_.is_open()) record_->final_metrics = s_.ConnectionMetrics(socket_.native_handle());
    record_->active = false;
    record_->unread_bytes = nullptr;
    record_->live_metrics = nullptr;
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    Finish();
    phase_ = Phase::kClosed;
    idle_.Stop();
    CloseConnection(socket_, timer_);
  }

  SpeedService& s_;
  tcp::socket socket_;
  Deadline timer_;
  DataSlot slot_;
  IdleWatch idle_;
  std::shared_ptr<UploadRecord> record_;
  uint64_t remaining_;
  int64_t test_length_ms_;
  uint64_t received_ = 0;
  bool finished_ = false;
  Phase phase_ = Phase::kData;
  std::string reply_;
  std::array<char, kReadChunk> buf_{};
};

}  // namespace

std::shared_ptr<UploadRecord> UploadBook::Create(int64_t now_ms, RandomSource& random) {
  // Forget what is gone or past its lifetime; an upload still receiving stays.
  for (auto it = order_.begin(); it != order_.end();) {
    const auto r = records_.find(*it);
    if (r != records_.end() &&
        (r->second->active || now_ms - r->second->created_ms <= lifetime_ms_)) {
      ++it;
      continue;
    }
    if (r != records_.end()) records_.erase(r);
    it = order_.erase(it);
  }
  // Full: the oldest record not receiving makes room.
  if (records_.size() >= max_records_) {
    const auto idle = std::find_if(order_.begin(), order_.end(),
                                   [&](const std::string& id) { return !records_[id]->active; });
    if (idle == order_.end()) return nullptr;
    records_.erase(*idle);
    order_.erase(idle);
  }
  auto record = std::make_shared<UploadRecord>();
  do {
    record->id = RandomHex(random, 16);
  } while (records_.count(record->id));
  record->created_ms = now_ms;
  records_[record->id] = record;
  order_.push_back(record->id);
  return record;
}

std::shared_ptr<UploadRecord> UploadBook::Find(std::string_view id) const {
  const auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second;
}

int64_t SocketUploadTestLength(int64_t requested_ms, const Limits& limits) {
  if (requested_ms == 0) return std::min<int64_t>(kDefaultTestLengthMs, limits.max_test_length_ms);
  return std::clamp<int64_t>(requested_ms, 1, limits.max_test_length_ms);
}

int64_t HttpUploadTestLength(std::optional<std::string_view> to_param, const Limits& limits) {
  if (!to_param) return kDefaultTestLengthMs;
  return std::clamp<int64_t>(speed::ParseDecimal(*to_param), 1, limits.max_test_length_ms);
}

SpeedService::SpeedService() {
  // The payload only has to defeat compression on the way, not be secret.
  std::mt19937_64 rng(std::random_device{}());
  random_data_.resize(kRandomDataSize);
  for (char& c : random_data_) {
    const auto b = static_cast<unsigned char>(rng());
    // Without a 0x01 byte the payload can never hold the statistics marker.
    c = static_cast<char>(b == 1 ? 0xA5 : b);
  }
}

SpeedService::~SpeedService() = default;

speed::AcmMetrics SpeedService::ConnectionMetrics(int fd) const {
  return options().tcp_metrics ? MetricsOfConnection(fd) : speed::AcmMetrics{};
}

bool SpeedService::Start(ServiceHost& host, std::string* error) {
  host_ = &host;
  const Options& o = host.options();
  uploads_ =
      std::make_unique<UploadBook>(o.limits.max_pending_uploads, o.limits.upload_record_ttl_ms);
  using Method = HttpRoute::Method;
  host.AddRoute({std::string(speed::kDownloadPath), Method::kGet,
                 [this](const auto& ex) { BeginDownload(ex); }});
  host.AddRoute({std::string(speed::kCreateUploadPath), Method::kGet,
                 [this](const auto& ex) { CreateUpload(ex); }});
  host.AddRoute({std::string(speed::kUploadPath), Method::kPost,
                 [this](const auto& ex) { BeginUpload(ex); }});
  host.AddRoute({std::string(speed::kGetUploadPath), Method::kGet,
                 [this](const auto& ex) { GetUpload(ex); }});
  download_ = host.Listen(
      "download", o.download_port, o.limits.max_data_connections,
      [this] { return download_connections.total(); },
      [this](tcp::socket socket) {
        std::string peer = PeerText(socket);
        if (AddressFull(download_connections, peer)) return;  // closed unread, as at the port's cap
        host_->Log(peer + " download connection");
        std::make_shared<DownloadSession>(*this, std::move(socket), std::move(peer), std::string(),
                                          std::string())
            ->Start();
      },
      error);
  if (!download_) return false;
  upload_ = host.Listen(
      "upload", o.upload_port, o.limits.max_data_connections,
      [this] { return upload_connections.total(); },
      [this](tcp::socket socket) {
        std::string peer = PeerText(socket);
        if (AddressFull(upload_connections, peer)) return;  // closed unread, as at the port's cap
        host_->Log(peer + " upload connection");
        std::make_shared<SocketUploadSession>(*this, std::move(socket), std::move(peer))->Start();
      },
      error);
  return upload_ != nullptr;
}

bool SpeedService::AddressFull(const AddressCounter& counts, std::string_view peer) const {
  return counts.Of(peer) >= options().limits.max_data_connections_per_address;
}

void SpeedService::AppendConfig(std::string_view peer, std::string* out) const {
  const Options& o = host_->options();
  const std::string group(proto::kSpeedGroup);
  std::string& t = *out;
  t += group + std::string(proto::kKeyVersion) + std::string(protocol::kVersionText) + "\n";
  t += group + std::string(proto::kKeyDownloadPort) + std::to_string(download_->port()) + "\n";
  t += group + std::string(proto::kKeyUploadPort) + std::to_string(upload_->port()) + "\n";
  t += group + std::string(proto::kKeyClientIp) + std::string(peer) + "\n";
  if (o.xfer) t += group + std::string(proto::kKeyTransferLimit) + std::to_string(o.xfer) + "\n";
}

void SpeedService::AppendPlugins(std::vector<std::string>* names) const {
  names->insert(names->end(), {"speed", "act", "error"});
}

void SpeedService::BeginDownload(const std::shared_ptr<HttpExchange>& ex) {
  const HttpRequest& req = ex->request();
  host_->Log(ex->peer() + " \"" + req.method + " " + LogSafe(req.target) + "\" 200 stream");
  if (req.method == "HEAD") return ex->Respond(200, "application/octet-stream", "");
  if (!download_connections.Room(ex->peer(), options().limits.max_data_connections,
                                 options().limits.max_data_connections_per_address)) {
    ex->CloseAfterResponse();
    return ex->Respond(503, "text/plain", "too many data connections\n");
  }
  const uint64_t xfer = options().xfer;
  const int64_t len = xfer ? static_cast<int64_t>(xfer) : -1;
  std::string peer = ex->peer();
  HttpExchange::Taken taken = ex->TakeOver();
  std::make_shared<DownloadSession>(*this, std::move(taken.socket), std::move(peer),
                                    ResponseHead(200, "application/octet-stream", len, false),
                                    std::move(taken.leftover))
      ->Start();
}

void SpeedService::CreateUpload(const std::shared_ptr<HttpExchange>& ex) {
  const auto record = uploads_->Create(NowMs(), host_->random());
  if (!record) {
    return ex->Respond(503, "text/plain", "too many uploads\n", {{"Retry-After", "5"}});
  }
  ex->Respond(200, "text/plain", std::string(speed::kResultSetKey) + record->id + "\n");
}

void SpeedService::BeginUpload(const std::shared_ptr<HttpExchange>& ex) {
  const HttpRequest& req = ex->request();
  const auto id = RawQueryValue(req.query, speed::kUploadIdParam);
  const auto record = id ? uploads_->Find(*id) : nullptr;
  ex->CloseAfterResponse();
  if (!record) return ex->Respond(404, "text/plain", "unknown upload id\n");
  if (record->started) return ex->Respond(409, "text/plain", "upload already sent\n");
  if (!req.content_length) return ex->Respond(411, "text/plain", "Content-Length required\n");
  if (!upload_connections.Room(ex->peer(), options().limits.max_data_connections,
                               options().limits.max_data_connections_per_address))
    return ex->Respond(503, "text/plain", "too many data connections\n");
  const int64_t to = HttpUploadTestLength(RawQueryValue(req.query, speed::kUploadTestLengthParam),
                                          options().limits);
  const uint64_t content_length = *req.content_length;
  std::string peer = ex->peer();
  host_->Log(peer + " \"POST " + LogSafe(req.target) + "\" 200 upload");
  HttpExchange::Taken taken = ex->TakeOver();
  std::make_shared<HttpUploadSession>(*this, std::move(taken.socket), std::move(peer), record,
                                      content_length, to)
      ->Start(taken.leftover);
}

void SpeedService::GetUpload(const std::shared_ptr<HttpExchange>& ex) {
  const auto id = RawQueryValue(ex->request().query, speed::kUploadIdParam);
  const auto record = id ? uploads_->Find(*id) : nullptr;
  if (!record) return ex->Respond(404, "text/plain", "unknown upload id\n");
  WaitForUpload(ex, record, NowMs());
}

// The agent asks for the report right after its last send, while the upload's
// connection is still open and bytes may still be on the way: the answer waits
// until the upload has been quiet for a moment.
void SpeedService::WaitForUpload(const std::shared_ptr<HttpExchange>& ex,
                                 const std::shared_ptr<UploadRecord>& record, int64_t since_ms) {
  const int64_t now = NowMs();
  // Quiet: nothing read for a moment and nothing waiting to be read.
  const bool busy = record->active && (now - record->last_data_ms < kUploadQuietMs ||
                                       (record->unread_bytes && record->unread_bytes() > 0));
  if (busy && now - since_ms < kUploadSettleMaxMs) {
    ex->Defer(kUploadPollMs, [this, ex, record, since_ms] { WaitForUpload(ex, record, since_ms); });
    return;
  }
  speed::AcmMetrics metrics = record->final_metrics;
  if (record->active && record->live_metrics) metrics = record->live_metrics();
  ex->Respond(200, "text/plain", speed::WriteHttpUploadReport(record->counter.samples(), metrics));
}

}  // namespace ombrel::testserver
