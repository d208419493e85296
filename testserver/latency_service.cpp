// The latency endpoint: a TCP line echo taken over from the HTTP port and a
// UDP echo. Both answer at once and never with more than arrived.

#include "testserver/latency_service.h"

#include <algorithm>
#include <utility>

#include "protocol/latency_wire.h"
#include "protocol/server_protocol.h"

namespace ombrel::testserver {

namespace lw = protocol::latency;
namespace proto = protocol::server;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// One TCP echo: the answer head, then every probe line back as it arrives.
// A line that is not a probe, too many lines in a second, silence beyond the
// idle limit or the session's time limit end it.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  EchoSession(LatencyService& s, tcp::socket socket, std::string peer, std::string leftover)
      : s_(s),
        socket_(std::move(socket)),
        timer_(s.host().timekeeper()),
        peer_(std::move(peer)),
        leftover_(std::move(leftover)) {
    s_.echoes().Add(peer_);
  }
  ~EchoSession() { s_.echoes().Remove(peer_); }
  EchoSession(const EchoSession&) = delete;
  EchoSession& operator=(const EchoSession&) = delete;

  void Start() {
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    start_ms_ = last_line_ms_ = s_.host().timekeeper().NowMs();
    ArmTimer();
    out_ = lw::kEchoHead;
    const std::string leftover = std::move(leftover_);
    if (!Take(leftover)) return Close();
    Write();
  }

 private:
  int64_t Now() { return s_.host().timekeeper().NowMs(); }

  // One timer for both limits: it fires at the nearer one and looks again.
  void ArmTimer() {
    const int64_t idle_end = last_line_ms_ + s_.host().options().limits.data_idle_timeout_ms;
    const int64_t end = std::min(idle_end, start_ms_ + s_.options().max_echo_ms);
    timer_.expires_after(std::chrono::milliseconds(std::max<int64_t>(end - Now(), 0)));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->closed_) return;
      const int64_t now = self->Now();
      if (now - self->start_ms_ >= self->s_.options().max_echo_ms ||
          now - self->last_line_ms_ >= self->s_.host().options().limits.data_idle_timeout_ms) {
        return self->Close();
      }
      self->ArmTimer();
    });
  }

  // Reads the client's bytes into answers; false when they end the echo.
  bool Take(std::string_view data) {
    const int64_t now = Now();
    bool too_many = false;
    const bool ok = lines_.Feed(data, [&](uint32_t sequence) {
      if (now / 1000 != second_) {
        second_ = now / 1000;
        lines_this_second_ = 0;
      }
      if (++lines_this_second_ > s_.options().max_lines_per_second) too_many = true;
      last_line_ms_ = now;
      out_ += lw::FormatTcpProbe(sequence);
    });
    return ok && !too_many;
  }

  // What is to be answered goes out before anything more is read, so the
  // answers held never exceed one read's worth.
  void Write() {
    if (out_.empty()) return Read();
    sending_ = std::move(out_);
    out_.clear();
    asio::async_write(socket_, asio::buffer(sending_),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        if (ec) return self->Close();
                        self->Write();
                      });
  }

  void Read() {
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                              if (ec || self->closed_) return self->Close();
                              if (!self->Take(std::string_view(self->buf_.data(), n))) {
                                return self->Close();
                              }
                              self->Write();
                            });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    CloseConnection(socket_, timer_);
  }

  LatencyService& s_;
  tcp::socket socket_;
  Deadline timer_;
  std::string peer_;
  std::string leftover_;
  lw::LineReader lines_;
  std::string out_;
  std::string sending_;
  int64_t start_ms_ = 0;
  int64_t last_line_ms_ = 0;
  int64_t second_ = -1;
  int lines_this_second_ = 0;
  bool closed_ = false;
  // Room for a few lines; more arrive in the next read.
  std::array<char, 256> buf_{};
};

std::string AddressText(const udp::endpoint& e) {
  const asio::ip::address a = e.address();
  // One client counts once, whichever family its datagrams arrive in.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace

LatencyService::LatencyService() = default;
LatencyService::~LatencyService() = default;

bool LatencyService::Start(ServiceHost& host, std::string* error) {
  host_ = &host;
  const LatencyOptions& o = host.options().latency;
  enabled_ = o.enabled;
  if (!enabled_) return true;
  AddressBudget::Limits limits;
  limits.answers_per_second = o.udp_answers_per_address;
  limits.total_answers_per_second = o.udp_answers_total;
  // Answers are never longer than a probe, so these follow from the counts.
  limits.bytes_per_second = uint64_t(o.udp_answers_per_address) * lw::kMaxProbeSize;
  limits.bytes_per_minute = 60 * limits.bytes_per_second;
  limits.max_addresses = static_cast<size_t>(std::max(1, o.udp_answers_total));
  budget_ = std::make_unique<AddressBudget>(limits);
  host.AddRoute(
      {std::string(lw::kPath), HttpRoute::Method::kGet, [this](const auto& ex) { BeginEcho(ex); }});

  asio::error_code ec;
  const std::string addr_text =
      host.options().addr == "localhost" ? "127.0.0.1" : host.options().addr;
  const asio::ip::address addr = asio::ip::make_address(addr_text, ec);
  if (ec) {
    *error = "latency: bad address " + addr_text;
    return false;
  }
  socket_ = std::make_unique<udp::socket>(host.io());
  socket_->open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
  if (!ec) socket_->bind(udp::endpoint(addr, o.udp_port), ec);
  if (ec) {
    *error = "latency: cannot bind UDP port " + std::to_string(o.udp_port) + ": " + ec.message();
    return false;
  }
  socket_->non_blocking(true, ec);
  udp_port_ = socket_->local_endpoint(ec).port();
  host.Log("listening latency on " + addr_text + ":" + std::to_string(udp_port_) + " (udp)");
  Receive();
  return true;
}

void LatencyService::Stop() {
  if (!socket_) return;
  asio::error_code ignored;
  socket_->close(ignored);
  socket_.reset();
}

void LatencyService::AppendConfig(std::string_view /*peer*/, std::string* out) const {
  if (!enabled_) return;
  const std::string group(proto::kLatencyGroup);
  *out += group + std::string(proto::kKeyLatencyVersion) + std::to_string(lw::kVersion) + "\n";
  *out += group + std::string(proto::kKeyLatencyUdpPort) + std::to_string(udp_port_) + "\n";
}

void LatencyService::BeginEcho(const std::shared_ptr<HttpExchange>& ex) {
  const HttpRequest& req = ex->request();
  if (req.method == "HEAD") return ex->Respond(200, "text/plain", "");
  const LatencyOptions& o = options();
  if (!echoes_.Room(ex->peer(), o.max_echoes, o.max_echoes_per_address)) {
    ex->CloseAfterResponse();
    return ex->Respond(503, "text/plain", "too many latency echoes\n", {{"Retry-After", "5"}});
  }
  std::string peer = ex->peer();
  host_->Log(peer + " \"GET " + LogSafe(req.target) + "\" 200 latency echo");
  HttpExchange::Taken taken = ex->TakeOver();
  std::make_shared<EchoSession>(*this, std::move(taken.socket), std::move(peer),
                                std::move(taken.leftover))
      ->Start();
}

void LatencyService::Receive() {
  if (!socket_) return;
  socket_->async_receive_from(asio::buffer(buffer_), sender_,
                              [this](const asio::error_code& ec, size_t n) {
                                if (ec == asio::error::operation_aborted) return;
                                if (!ec) Handle(std::span(buffer_.data(), n), sender_);
                                Receive();
                              });
}

void LatencyService::Handle(std::span<const uint8_t> d, const udp::endpoint& from) {
  std::vector<uint8_t> answer = lw::AnswerTo(d);
  if (answer.empty()) return;  // not a probe: never answered
  const AddressBudget::Verdict verdict =
      budget_->Spend(AddressText(from), answer.size(), host_->timekeeper().NowMs());
  if (verdict == AddressBudget::Verdict::kDrop) return;
  if (verdict == AddressBudget::Verdict::kRefuse) answer = lw::RefusalOf(d);
  asio::error_code ignored;    // a datagram the socket refuses is lost, as on the line
  socket_->send_to(asio::buffer(answer), from, 0, ignored);
}

}  // namespace ombrel::testserver
