// The VoIP service. Everything runs on the server's one event loop thread;
// each downstream session is paced by a timer of its own.

#include "testserver/voip_service.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include "protocol/server_protocol.h"

namespace ombrel::testserver {

namespace proto = protocol::server;
namespace vw = protocol::voip;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// A session that is not paced to its end (the socket refuses) ends after
// its length plus this.
constexpr int64_t kStreamGraceMs = 5000;
// What a SIP connection holds of answers its peer has not read yet; a peer
// that lets more pile up is cut off.
constexpr size_t kMaxSipOutput = 64 * 1024;

template <typename Endpoint>
std::string AddressText(const Endpoint& e) {
  return e.address().to_string();
}

}  // namespace

void VoipArrivals::Arrived(uint32_t number, int64_t ms_since_start) {
  if (number >= ms_.size() || ms_[number] != vw::kPageNotReceived) return;
  ms_[number] = static_cast<int32_t>(std::clamp<int64_t>(ms_since_start, 0, INT32_MAX));
  ++received_;
}

std::vector<int32_t> VoipArrivals::Page(uint32_t page) const {
  const uint64_t first = uint64_t{page} * vw::kValuesPerPage;
  if (first >= ms_.size()) return {};
  const uint64_t last = std::min<uint64_t>(ms_.size(), first + vw::kValuesPerPage);
  return {ms_.begin() + static_cast<ptrdiff_t>(first), ms_.begin() + static_cast<ptrdiff_t>(last)};
}

// ---------------------------------------------------------------------------

struct VoipService::UpSession {
  explicit UpSession(uint32_t packets) : arrivals(packets) {}
  std::string address;
  VoipArrivals arrivals;
  int64_t started_ms = 0;
  int64_t length_ms = 0;
  bool counted = true;  // holds a place among the running sessions
};

struct VoipService::DownSession {
  explicit DownSession(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  udp::endpoint to;
  std::string address;
  vw::SessionId id;
  uint32_t pps = 0;
  uint32_t total = 0;
  uint32_t sent = 0;
  std::vector<uint8_t> datagram;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point give_up;
  int64_t started_ms = 0;
  bool running = false;
};

struct VoipService::SipConnection {
  explicit SipConnection(tcp::socket s) : socket(std::move(s)), idle(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer idle;
  std::string address;
  SipOrigin origin;
  std::array<char, 2048> buffer{};
  vw::SipReader reader;
  std::string out;
  bool ended = false;
};

VoipService::VoipService() = default;

// Timers and sockets belong to the server's io_context: they go while it
// still exists, in Stop, never in the destructor, which runs after it.
VoipService::~VoipService() = default;

void VoipService::Stop() {
  for (auto& [k, s] : downs_) s->timer.cancel();
  downs_.clear();
  ups_.clear();
  up_socket_.reset();
  down_socket_.reset();
  sip_socket_.reset();
}

bool VoipService::Start(ServiceHost& host, std::string* error) {
  host_ = &host;
  const VoipOptions& o = host.options().voip;
  cookies_ = std::make_unique<ReturnCookie>(host.random());
  budget_ = std::make_unique<AddressBudget>(AddressBudget::Limits{
      .bytes_per_second = o.address_bytes_per_second,
      .bytes_per_minute = o.address_bytes_per_minute,
      .total_bytes_per_second = o.total_bytes_per_second,
  });
  asio::error_code ec;
  const std::string addr_text =
      host.options().addr == "localhost" ? "127.0.0.1" : host.options().addr;
  const asio::ip::address addr = asio::ip::make_address(addr_text, ec);
  if (ec) {
    *error = "voip: bad address " + addr_text;
    return false;
  }
  auto bind = [&](std::unique_ptr<udp::socket>* socket, uint16_t port, uint16_t* bound) {
    *socket = std::make_unique<udp::socket>(host.io());
    (*socket)->open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) (*socket)->bind(udp::endpoint(addr, port), ec);
    if (ec) {
      *error = "voip: cannot bind UDP port " + std::to_string(port) + ": " + ec.message();
      return false;
    }
    (*socket)->non_blocking(true, ec);
    *bound = (*socket)->local_endpoint(ec).port();
    return true;
  };
  if (!bind(&up_socket_, o.port, &port_) || !bind(&down_socket_, o.upload_port, &upload_port_)) {
    return false;
  }
  // SIP: TCP first, so that a free port it picks is then taken for UDP too.
  Listener* sip = host.Listen(
      "voip sip", o.sip_port, o.max_sip_connections, [this] { return sip_.total(); },
      [this](tcp::socket s) { AcceptSip(std::move(s)); }, error);
  if (sip == nullptr) return false;
  sip_responder_ = std::make_unique<SipResponder>(o.sip_auth);
  if (!bind(&sip_socket_, sip->port(), &sip_port_)) return false;
  host.Log("listening voip on " + addr_text + ":" + std::to_string(port_) + " and " +
           std::to_string(upload_port_) + " (udp), sip " + std::to_string(sip_port_) +
           " (udp, tcp)");
  ReceiveUp();
  ReceiveDown();
  ReceiveSip();
  return true;
}

void VoipService::AppendConfig(std::string_view /*peer*/, std::string* out) const {
  const std::string group = "voip.";
  std::string& t = *out;
  t += group + std::string(proto::kKeyVoipPort) + std::to_string(port_) + "\n";
  t += group + std::string(proto::kKeyVoipUploadPort) + std::to_string(upload_port_) + "\n";
  t += group + std::string(proto::kKeyVoipSipPort) + std::to_string(sip_port_) + "\n";
  t += group + std::string(proto::kKeyVoipMaxPps) +
       std::to_string(host_->options().voip.max_packet_rate) + "\n";
}

void VoipService::AppendPlugins(std::vector<std::string>* names) const {
  names->push_back("voip");
  names->push_back("sip");
}

void VoipService::ReceiveUp() {
  up_socket_->async_receive_from(asio::buffer(up_buffer_), up_from_,
                                 [this](const asio::error_code& ec, size_t n) {
                                   if (ec == asio::error::operation_aborted) return;
                                   if (!ec) HandleUp(std::span(up_buffer_.data(), n), up_from_);
                                   ReceiveUp();
                                 });
}

void VoipService::ReceiveDown() {
  down_socket_->async_receive_from(asio::buffer(down_buffer_), down_from_,
                                   [this](const asio::error_code& ec, size_t n) {
                                     if (ec == asio::error::operation_aborted) return;
                                     if (!ec)
                                       HandleDown(std::span(down_buffer_.data(), n), down_from_);
                                     ReceiveDown();
                                   });
}

void VoipService::ReceiveSip() {
  sip_socket_->async_receive_from(
      asio::buffer(sip_buffer_), sip_from_, [this](const asio::error_code& ec, size_t n) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) HandleSipDatagram(std::string_view(sip_buffer_.data(), n), sip_from_);
        ReceiveSip();
      });
}

bool VoipService::Room(const std::string& address) const {
  const VoipOptions& o = host_->options().voip;
  return active_.Room(address, o.max_streams, o.max_streams_per_address);
}

void VoipService::Started(const std::string& address) {
  active_.Add(address);
  host_->tickets().DataStarted(address);
}

void VoipService::Ended(const std::string& address) {
  active_.Remove(address);
  host_->tickets().DataEnded(address);
}

// Upstream sessions hold their place while their packets may still come;
// records go after their lifetime, the oldest first when there are too many.
void VoipService::Expire(int64_t now_ms) {
  const VoipOptions& o = host_->options().voip;
  for (auto& [k, s] : ups_) {
    if (s->counted && now_ms - s->started_ms > s->length_ms + kStreamGraceMs) {
      s->counted = false;
      Ended(s->address);
    }
  }
  std::erase_if(ups_, [&](const auto& kv) {
    return !kv.second->counted && now_ms - kv.second->started_ms > o.record_lifetime_ms;
  });
  std::erase_if(downs_, [&](const auto& kv) {
    return !kv.second->running && now_ms - kv.second->started_ms > o.record_lifetime_ms;
  });
  // A session still receiving keeps its record: a new one is refused instead.
  while (ups_.size() >= o.max_records) {
    auto oldest = ups_.end();
    for (auto it = ups_.begin(); it != ups_.end(); ++it) {
      if (it->second->counted) continue;
      if (oldest == ups_.end() || it->second->started_ms < oldest->second->started_ms) oldest = it;
    }
    if (oldest == ups_.end()) break;
    ups_.erase(oldest);
  }
  while (downs_.size() >= o.max_records) {
    auto oldest = downs_.end();
    for (auto it = downs_.begin(); it != downs_.end(); ++it) {
      if (it->second->running) continue;
      if (oldest == downs_.end() || it->second->started_ms < oldest->second->started_ms)
        oldest = it;
    }
    if (oldest == downs_.end()) break;
    downs_.erase(oldest);
  }
}

void VoipService::Answer(udp::socket& socket, std::span<const uint8_t> answer, size_t request_size,
                         vw::SessionId id, const udp::endpoint& to, const std::string& address) {
  asio::error_code ignored;  // a datagram the socket refuses is lost, as on the line
  switch (budget_->Spend(address, answer.size(), host_->timekeeper().NowMs())) {
    case AddressBudget::Verdict::kSpend:
      socket.send_to(asio::buffer(answer.data(), answer.size()), to, 0, ignored);
      return;
    case AddressBudget::Verdict::kRefuse:
      return Refuse(socket, request_size, id, to, address);
    case AddressBudget::Verdict::kDrop:
      return;
  }
}

void VoipService::Refuse(udp::socket& socket, size_t request_size, vw::SessionId id,
                         const udp::endpoint& to, const std::string& address) {
  host_->Log(address + " voip refused: over its share");
  const auto refusal = vw::EncodeRefused(id, vw::kRefusedAddressBudget);
  if (refusal.size() > request_size) return;
  asio::error_code ignored;
  socket.send_to(asio::buffer(refusal), to, 0, ignored);
}

bool VoipService::Proven(udp::socket& socket, std::span<const uint8_t> d, size_t fixed_size,
                         vw::SessionId id, const udp::endpoint& from, const std::string& address,
                         int64_t now_ms) {
  const auto cookie = vw::CookieOf(d, fixed_size);
  if (cookie && cookies_->Check(*cookie, address, from.port(), now_ms)) return true;
  if (d.size() >= vw::kCookieMessageSize) {
    Answer(socket, vw::EncodeCookie(id, cookies_->Make(address, from.port(), now_ms)), d.size(),
           id, from, address);
  }
  return false;
}

void VoipService::HandleUp(std::span<const uint8_t> d, const udp::endpoint& from) {
  const auto header = vw::ParseHeader(d);
  if (!header) return;
  const std::string address = AddressText(from);
  const Key key{address, header->id};
  const int64_t now = host_->timekeeper().NowMs();
  switch (header->type) {
    case vw::kStartSend: {
      auto m = vw::ParseStartSend(d);
      if (!m) return;
      if (ups_.count(key) == 0) {
        const VoipOptions& o = host_->options().voip;
        // A session the server cannot hold is not confirmed: the agent
        // reports the direction as not started.
        if (m->packets == 0 || m->packets > o.max_packets || m->seconds == 0 ||
            m->seconds > o.max_seconds || m->packets / m->seconds > o.max_packet_rate) {
          host_->Log(address + " voip upstream refused");
          return;
        }
        Expire(now);
        if (!Room(address) || ups_.size() >= o.max_records) return;
        auto s = std::make_shared<UpSession>(m->packets);
        s->address = address;
        s->started_ms = now;
        s->length_ms = int64_t{m->seconds} * 1000;
        ups_[key] = s;
        Started(address);
        host_->Log(address + " voip upstream " + std::to_string(m->packets) + " packets");
      }
      const auto confirm = vw::EncodeConfirm(vw::kSendConfirm, header->id);
      Answer(*up_socket_, confirm, d.size(), header->id, from, address);
      return;
    }
    case vw::kData: {
      auto m = vw::ParseUpData(d);
      auto it = ups_.find(key);
      if (!m || it == ups_.end()) return;
      it->second->arrivals.Arrived(m->number, now - it->second->started_ms);
      return;
    }
    case vw::kPageRequest: {
      auto m = vw::ParsePageRequest(d);
      auto it = ups_.find(key);
      if (!m || it == ups_.end()) return;
      if (!Proven(*up_socket_, d, vw::kPageRequestSize, header->id, from, address, now)) return;
      const auto values = it->second->arrivals.Page(m->page);
      const auto page = vw::EncodePage(header->id, m->page, values);
      Answer(*up_socket_, page, d.size(), header->id, from, address);
      if (values.empty() && it->second->counted) {
        it->second->counted = false;
        Ended(address);
      }
      return;
    }
    default:
      return;
  }
}

void VoipService::HandleDown(std::span<const uint8_t> d, const udp::endpoint& from) {
  auto m = vw::ParseStartReceive(d);
  if (!m) return;
  const std::string address = AddressText(from);
  const Key key{address, m->id};
  const int64_t now = host_->timekeeper().NowMs();
  if (!Proven(*down_socket_, d, vw::kStartReceiveSize, m->id, from, address, now)) return;
  asio::error_code ignored;
  const auto confirm = vw::EncodeConfirm(vw::kReceiveConfirm, m->id);
  // A repeated request (the first confirmation was lost) is confirmed again
  // and starts nothing new.
  if (downs_.count(key) != 0) {
    Answer(*down_socket_, confirm, d.size(), m->id, from, address);
    return;
  }
  const VoipOptions& o = host_->options().voip;
  const uint64_t total = uint64_t{m->packets_per_second} * m->seconds;
  if (m->packets_per_second == 0 || m->packets_per_second > o.max_packet_rate || m->seconds == 0 ||
      m->seconds > o.max_seconds || total > o.max_packets) {
    host_->Log(address + " voip downstream refused");
    return;
  }
  Expire(now);
  if (!Room(address) || downs_.size() >= o.max_records) return;
  const uint64_t size = std::max<size_t>(vw::kDownDataHeader, vw::ClampPacketSize(m->packet_size));
  switch (budget_->StartStream(address, m->packets_per_second * size, total * size, now)) {
    case AddressBudget::Verdict::kSpend:
      break;
    case AddressBudget::Verdict::kRefuse:
      return Refuse(*down_socket_, d.size(), m->id, from, address);
    case AddressBudget::Verdict::kDrop:
      return;
  }
  auto s = std::make_shared<DownSession>(host_->io());
  s->to = from;
  s->address = address;
  s->id = m->id;
  s->pps = m->packets_per_second;
  s->total = static_cast<uint32_t>(total);
  s->datagram.assign(size, 0);
  s->started_ms = now;
  s->running = true;
  s->start = std::chrono::steady_clock::now();
  s->give_up =
      s->start + std::chrono::seconds(m->seconds) + std::chrono::milliseconds(kStreamGraceMs);
  downs_[key] = s;
  Started(address);
  down_socket_->send_to(asio::buffer(confirm), from, 0, ignored);
  host_->Log(address + " voip downstream " + std::to_string(s->pps) + " pps x " +
             std::to_string(s->total));
  Pace(s);
}

void VoipService::Pace(const std::shared_ptr<DownSession>& s) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const uint64_t elapsed_ms =
      static_cast<uint64_t>(duration_cast<milliseconds>(now - s->start).count());
  // Packet n is due at n * 1000 / pps ms.
  const uint64_t due = std::min<uint64_t>(s->total, elapsed_ms * s->pps / 1000 + 1);
  while (s->sent < due) {
    vw::WriteDownData(s->datagram, s->id, static_cast<uint32_t>(elapsed_ms), s->sent);
    asio::error_code ec;
    down_socket_->send_to(asio::buffer(s->datagram), s->to, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    ++s->sent;
  }
  if (s->sent >= s->total || now >= s->give_up) return EndDown(s);
  const auto next_due = s->start + microseconds(uint64_t{s->sent} * 1'000'000 / s->pps);
  s->timer.expires_at(std::max(next_due, now + microseconds(500)));
  s->timer.async_wait([this, s](const asio::error_code& ec) {
    if (!ec && s->running) Pace(s);
  });
}

void VoipService::EndDown(const std::shared_ptr<DownSession>& s) {
  if (!s->running) return;
  s->running = false;
  Ended(s->address);
  budget_->EndStream(s->address, uint64_t{s->pps} * s->datagram.size());
  host_->Log(s->address + " voip downstream sent " + std::to_string(s->sent) + " of " +
             std::to_string(s->total));
}

namespace {

template <typename Endpoint>
std::string EndpointText(const Endpoint& e) {
  const auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

}  // namespace

void VoipService::HandleSipDatagram(std::string_view d, const udp::endpoint& from) {
  vw::SipReader reader;
  reader.Feed(d);
  reader.FinishDatagram();
  // One request per datagram.
  auto m = reader.Next();
  if (!m) return;
  SipOrigin origin;
  origin.udp = true;
  origin.peer = EndpointText(from);
  origin.request_size = d.size();
  asio::error_code ec;
  const auto local = sip_socket_->local_endpoint(ec);
  if (!ec && !local.address().is_unspecified()) origin.local = EndpointText(local);
  const std::string answer = sip_responder_->Answer(*m, origin, host_->timekeeper().NowMs());
  if (answer.empty()) return;
  host_->Log(AddressText(from) + " sip/udp " + LogSafe(m->method, 16) + " " + answer.substr(8, 3));
  sip_socket_->send_to(asio::buffer(answer), from, 0, ec);
}

void VoipService::AcceptSip(tcp::socket socket) {
  asio::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;
  const auto local = socket.local_endpoint(ec);
  if (ec) return;
  const std::string address = AddressText(peer);
  const VoipOptions& o = host_->options().voip;
  // The listener holds the global cap; this is the client's share.
  if (sip_.Of(address) >= o.max_sip_connections_per_address) return;
  auto c = std::make_shared<SipConnection>(std::move(socket));
  c->address = address;
  c->origin.udp = false;
  c->origin.peer = address;
  c->origin.local = EndpointText(local);
  sip_.Add(address);
  ReadSip(c);
}

// A connection lives as long as requests keep coming, each within the idle
// time of the one before; it also ends when its peer stops reading.
void VoipService::ReadSip(const std::shared_ptr<SipConnection>& c) {
  c->idle.expires_after(std::chrono::milliseconds(host_->options().voip.sip_idle_ms));
  c->idle.async_wait([c](const asio::error_code& e) {
    if (e) return;
    asio::error_code ignored;
    c->socket.close(ignored);
  });
  c->socket.async_read_some(asio::buffer(c->buffer), [this, c](const asio::error_code& ec,
                                                               size_t n) {
    if (ec) return EndSip(c);
    c->reader.Feed(std::string_view(c->buffer.data(), n));
    while (auto m = c->reader.Next()) {
      const std::string answer = sip_responder_->Answer(*m, c->origin, host_->timekeeper().NowMs());
      if (answer.empty()) continue;
      host_->Log(c->address + " sip/tcp " + LogSafe(m->method, 16) + " " + answer.substr(8, 3));
      c->out += answer;
    }
    if (c->reader.broken() || c->out.size() > kMaxSipOutput) return EndSip(c);
    if (c->out.empty()) return ReadSip(c);
    // The next request is read once the answers are out, so a peer that does
    // not read them holds only its own connection, until the idle time ends it.
    asio::async_write(c->socket, asio::buffer(c->out),
                      [this, c](const asio::error_code& wec, size_t) {
                        c->out.clear();
                        if (wec) return EndSip(c);
                        ReadSip(c);
                      });
  });
}

void VoipService::EndSip(const std::shared_ptr<SipConnection>& c) {
  if (c->ended) return;
  c->ended = true;
  c->idle.cancel();
  asio::error_code ignored;
  c->socket.close(ignored);
  sip_.Remove(c->address);
}

}  // namespace ombrel::testserver
