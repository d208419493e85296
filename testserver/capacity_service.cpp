// The UDP capacity service. Everything runs on the server's one event loop
// thread; downstream streams are paced by a timer each.

#include "testserver/capacity_service.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "protocol/server_protocol.h"

namespace ombrel::testserver {

namespace proto = protocol::server;
namespace cw = protocol::capacity;
using asio::ip::udp;

namespace {

// A pacing timer never waits less than this: at high rates each wake-up sends
// the packets that fell due since the last one.
constexpr auto kMinPaceStep = std::chrono::microseconds(500);
// A downstream stream that cannot keep its rate (the socket refuses) ends
// after twice its length plus this.
constexpr int64_t kStreamGraceMs = 5000;
// Socket buffers for bursts of many streams.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

// Only the IP address is kept, without the port, so every socket one host opens shares the same
// token share, stream count and budget.
std::string AddressText(const udp::endpoint& e) {
  return e.address().to_string();
}

}  // namespace

// ---------------------------------------------------------------------------

cw::Token CapacityTokenBook::Grant(const std::string& address, int64_t now_ms,
                                   RandomSource& random) {
  // Expired tokens go first, then this address's oldest beyond its share,
  // then the book's oldest.
  while (!order_.empty()) {
    // `order_` is in grant order, while `Use` pushes expiry forward without moving the token. So
    // this loop stops at the first live front token, and expired tokens behind it stay until they
    // reach the front.
    auto it = tokens_.find(order_.front());
    // Tokens in use were renewed: the front is only a hint of the oldest.
    if (it != tokens_.end() && it->second.expires_ms >= now_ms) break;
    // An expired front token leaves both the map and the queue.
    if (it != tokens_.end()) tokens_.erase(it);
    order_.pop_front();
  }
  // A full scan of the book: counting this address's tokens costs time linear in the whole book.
  size_t mine = 0;
  for (const auto& [t, e] : tokens_) mine += e.address == address;
  // At or over its share, the address loses exactly one token: the earliest it was granted, not
  // the least recently used. Example: with a share of 3 and 3 held, one is forgotten, and the new
  // grant brings it back to 3.
  if (mine >= max_per_address_) {
    for (const cw::Token& t : order_) {
      auto it = tokens_.find(t);
      if (it != tokens_.end() && it->second.address == address) {
        Forget(t);
        break;
      }
    }
  }
  // A cap of 0 is treated as 1. The loop then empties the book before each grant, so it holds at
  // most the one token just granted.
  while (tokens_.size() >= std::max<size_t>(1, max_tokens_) && !order_.empty()) {
    Forget(order_.front());
  }
  cw::Token token{};
  // Draws again on a collision, so a new token never overwrites an entry already bound to another
  // address.
  do {
    FillRandom(random, token);
  } while (tokens_.count(token) != 0);
  // The new token expires one lifetime from now and joins the back of the grant order.
  tokens_[token] = {address, now_ms + lifetime_ms_};
  order_.push_back(token);
  return token;
}

// A token fails for any address but the one it was granted to. It is still accepted at exactly its
// expiry millisecond, because only `now > expires` refuses.
bool CapacityTokenBook::Use(const cw::Token& token, const std::string& address, int64_t now_ms) {
  const auto it = tokens_.find(token);
  if (it == tokens_.end() || it->second.address != address || now_ms > it->second.expires_ms) {
    return false;
  }
  // Renewal changes only the expiry; the token keeps its place in `order_`, so it can still be
  // evicted as the oldest.
  it->second.expires_ms = now_ms + lifetime_ms_;
  return true;
}

// Removes the token from both structures; finding it in the deque is a linear search.
void CapacityTokenBook::Forget(const cw::Token& token) {
  tokens_.erase(token);
  const auto it = std::find(order_.begin(), order_.end(), token);
  if (it != order_.end()) order_.erase(it);
}

// Checks run in a fixed order and the first failure decides the code. Products are taken in 64
// bits, because pps × size or total × size can pass 2^32 (e.g. 4,000,000 packets × 1,500 bytes).
uint32_t CheckStreamRequest(uint32_t packet_size, uint32_t packets_per_second,
                            uint32_t total_packets, const CapacityOptions& o) {
  if (packet_size < cw::kMinPacketSize || packet_size > cw::kMaxPacketSize) {
    return cw::kErrorPacketSize;
  }
  // Rejecting zero here also guards the later divisions by `packets_per_second` in both stream
  // starts, which run only after this check passes.
  if (packets_per_second == 0 || total_packets == 0) return cw::kErrorBadRequest;
  if (packets_per_second > o.max_packet_rate ||
      uint64_t{packets_per_second} * packet_size > o.max_bandwidth) {
    return cw::kErrorRateLimit;
  }
  // The second test compares the stream's length with `max_stream_ms`. Example: 10,000 packets at
  // 1,000 pps last 10,000 ms; with a limit of 5,000 ms, 10,000,000 > 5,000,000, so the request is
  // refused. A negative limit counts as 0 and refuses every stream.
  if (uint64_t{total_packets} * packet_size > o.max_transfer ||
      uint64_t{total_packets} * 1000 >
          uint64_t{packets_per_second} *
              static_cast<uint64_t>(std::max<int64_t>(0, o.max_stream_ms))) {
    return cw::kErrorTransferLimit;
  }
  return 0;
}

// ---------------------------------------------------------------------------

UpstreamRecord::UpstreamRecord(uint32_t total_packets, uint32_t /*packet_size*/)
    : total_(total_packets),
      seen_(total_packets, false),
      entries_(std::min<size_t>(total_packets, cw::kMaxResultPages * cw::kEntriesPerPage)) {}

// `bytes` is the whole datagram size passed in by `OnUpstreamData`, header included. Sequences
// past `entries_` still count toward the totals, but get no page entry.
void UpstreamRecord::Arrived(uint32_t sequence, uint32_t bytes, int64_t now_ms) {
  if (sequence >= total_ || seen_[sequence]) return;
  seen_[sequence] = true;
  // The first distinct arrival sets the time origin, so entry times are offsets from it, and
  // `elapsed_ms` spans first to last arrival.
  if (distinct_ == 0) first_ms_ = now_ms;
  last_ms_ = std::max(last_ms_, now_ms);
  ++distinct_;
  bytes_ += bytes;
  // Only sequences that the result pages can carry get an entry: its time offset, clamped at 0,
  // and its byte count.
  if (sequence < entries_.size()) {
    entries_[sequence] = {static_cast<uint32_t>(std::max<int64_t>(0, now_ms - first_ms_)), bytes};
  }
}

// Loss is in hundredths of a percent, rounded half up. Example: 3 packets with 2 arriving gives
// (10,000 + 1) / 3 = 3,333. The largest value, 10,000, fits in int16.
int16_t UpstreamRecord::loss() const {
  if (total_ == 0) return 0;
  const uint64_t lost = total_ - distinct_;
  return static_cast<int16_t>((lost * 10000 + total_ / 2) / total_);
}

// The page count is the entry count divided by `kEntriesPerPage`, rounded up and clamped to at
// least 1, so a record with no entries still reports one page.
uint8_t UpstreamRecord::page_count() const {
  const size_t pages = (entries_.size() + cw::kEntriesPerPage - 1) / cw::kEntriesPerPage;
  return static_cast<uint8_t>(std::clamp<size_t>(pages, 1, cw::kMaxResultPages));
}

// A page past the end clamps `from` to the size and carries no entries. Every page repeats the
// same totals in its header.
std::vector<uint8_t> UpstreamRecord::Page(cw::StreamId id, uint8_t page) const {
  const size_t from = std::min(entries_.size(), size_t{page} * cw::kEntriesPerPage);
  const size_t to = std::min(entries_.size(), from + cw::kEntriesPerPage);
  cw::UpstreamResultPage head;
  head.id = id;
  head.elapsed_ms = static_cast<uint64_t>(elapsed_ms());
  head.bytes = bytes_;
  head.loss = loss();
  head.page_count = page_count();
  head.first_index = static_cast<uint32_t>(from);
  return cw::Encode(head, std::span<const cw::ResultEntry>(entries_.data() + from, to - from));
}

// ---------------------------------------------------------------------------

struct CapacityService::DownStream {
  // The timer is bound to the loop's io_context, so stream objects must not outlive that loop.
  explicit DownStream(asio::io_context& io) : timer(io) {}
  udp::endpoint to;
  std::string address;
  cw::StreamId id;
  uint32_t packet_size = 0;
  uint32_t pps = 0;
  uint32_t total = 0;
  uint32_t sent = 0;
  // `start` and `give_up` use the steady clock for pacing; `started_ms` uses the host's
  // timekeeper, for record expiry.
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point give_up;
  int64_t started_ms = 0;
  // `running` is cleared by `EndDownstream` and `Stop`; a pending pacing timer checks it before
  // sending again.
  bool running = false;
  // One buffer per stream, sized to the packet and reused for every datagram.
  std::vector<uint8_t> datagram;
  asio::steady_timer timer;
};

struct CapacityService::UpStream {
  UpStream(asio::io_context& io, uint32_t total, uint32_t packet_size)
      : record(total, packet_size), timer(io) {}
  std::string address;
  cw::StreamId id;
  // The token and the random `key` must both match on every data datagram and every result
  // request.
  cw::Token token{};
  cw::UpstreamKey key{};
  int64_t started_ms = 0;
  // `receiving` is true from the start until all packets arrive, the timer fires or results are
  // asked for; while it holds, the stream occupies a slot in `active_`.
  bool receiving = false;
  UpstreamRecord record;
  asio::steady_timer timer;
};

CapacityService::CapacityService() = default;

CapacityService::~CapacityService() = default;

// Clearing `running` first makes any pacing handler still queued, which holds its own shared
// pointer, return without touching the cleared socket.
void CapacityService::Stop() {
  // Streams whose timers still wait go with the loop's handlers; the socket
  // goes now, while its loop is there.
  for (auto& [k, s] : downstreams_) s->running = false;
  downstreams_.clear();
  upstreams_.clear();
  by_key_.clear();
  socket_.reset();
}

bool CapacityService::Start(ServiceHost& host, std::string* error) {
  // The token book, the cookies and the budget are built from the options before the socket opens,
  // so they exist by the time the first datagram can arrive.
  host_ = &host;
  const CapacityOptions& o = host.options().capacity;
  tokens_ = std::make_unique<CapacityTokenBook>(o.max_tokens, o.max_tokens_per_address,
                                                o.token_lifetime_ms);
  cookies_ = std::make_unique<ReturnCookie>(host.random());
  budget_ = std::make_unique<AddressBudget>(AddressBudget::Limits{
      .bytes_per_second = o.address_bytes_per_second,
      .bytes_per_minute = o.address_bytes_per_minute,
      .total_bytes_per_second = o.total_bytes_per_second,
  });
  asio::error_code ec;
  // `make_address` parses only literal addresses, so the name "localhost" is mapped to the IPv4
  // loopback by hand.
  const std::string addr_text =
      host.options().addr == "localhost" ? "127.0.0.1" : host.options().addr;
  const asio::ip::address addr = asio::ip::make_address(addr_text, ec);
  if (ec) {
    *error = "capacity: bad address " + addr_text;
    return false;
  }
  socket_ = std::make_unique<udp::socket>(host.io());
  // The socket family follows the parsed address. Bind runs only if open succeeded, so one error
  // check covers both steps.
  socket_->open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
  if (!ec) socket_->bind(udp::endpoint(addr, o.port), ec);
  if (ec) {
    *error = "capacity: cannot bind UDP port " + std::to_string(o.port) + ": " + ec.message();
    return false;
  }
  // A non-blocking socket lets `Pace` see would_block and wait for its next tick instead of
  // stalling the loop.
  socket_->non_blocking(true, ec);
  asio::error_code ignored;
  // Buffer sizes are best effort; a refused size does not stop the service.
  socket_->set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  socket_->set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  // The port is read back after the bind, so a configured port 0 reports the port the system
  // chose, and that is the port written in the configuration reply.
  port_ = socket_->local_endpoint(ec).port();
  host.Log("listening capacity on " + addr_text + ":" + std::to_string(port_) + " (udp)");
  Receive();
  return true;
}

// Each line is the group prefix, the key and the value; the peer does not change what is written.
void CapacityService::AppendConfig(std::string_view /*peer*/, std::string* out) const {
  const CapacityOptions& o = host_->options().capacity;
  const std::string group(proto::kCapacityGroup);
  std::string& t = *out;
  t += group + std::string(proto::kKeyCapacityPort) + std::to_string(port_) + "\n";
  t +=
      group + std::string(proto::kKeyCapacityMaxBandwidth) + std::to_string(o.max_bandwidth) + "\n";
  t += group + std::string(proto::kKeyCapacityMaxPps) + std::to_string(o.max_packet_rate) + "\n";
  t += group + std::string(proto::kKeyCapacityMaxTransfer) + std::to_string(o.max_transfer) + "\n";
}

void CapacityService::AppendPlugins(std::vector<std::string>* names) const {
  names->push_back("capacity");
}

// One receive is outstanding at a time, into the shared `buffer_` and `sender_`. `Handle` finishes
// before the next receive is armed, so the buffer is not overwritten while it is parsed. An
// aborted receive, after the socket closes, ends the chain; any other error skips that datagram.
void CapacityService::Receive() {
  if (!socket_) return;
  socket_->async_receive_from(asio::buffer(buffer_), sender_,
                              [this](const asio::error_code& ec, size_t n) {
                                if (ec == asio::error::operation_aborted) return;
                                if (!ec) Handle(std::span(buffer_.data(), n), sender_);
                                Receive();
                              });
}

// A synchronous send on the non-blocking socket; nothing is queued or retried.
void CapacityService::Send(std::span<const uint8_t> d, const udp::endpoint& to) {
  if (!socket_) return;
  asio::error_code ignored;  // a datagram the socket refuses is lost, as on the line
  socket_->send_to(asio::buffer(d.data(), d.size()), to, 0, ignored);
}

// A datagram whose header or typed body does not parse is dropped without any answer.
void CapacityService::Handle(std::span<const uint8_t> d, const udp::endpoint& from) {
  const auto header = cw::ParseHeader(d);
  if (!header) return;
  const std::string address = AddressText(from);
  switch (header->type) {
    case cw::kServerInfoRequest:
      return OnServerInfoRequest(d, header->id, from, address);
    case cw::kBeginDownstream:
      if (auto m = cw::ParseBeginDownstream(d)) OnBeginDownstream(*m, from, address);
      return;
    case cw::kBeginUpstream:
      if (auto m = cw::ParseBeginUpstream(d)) OnBeginUpstream(*m, from, address);
      return;
    case cw::kUpstreamData:
      // The full datagram length goes to the record as the bytes received.
      if (auto m = cw::ParseUpstreamData(d)) OnUpstreamData(*m, d.size(), address);
      return;
    case cw::kRequestUpstreamResult:
      if (auto m = cw::ParseRequestUpstreamResult(d)) OnRequestResult(*m, from, address);
      return;
    default:
      return;  // nothing else is for the server; never answered
  }
}

// The budget is charged with the answer's size before anything is sent. An answer it drops costs
// nothing further and sends nothing.
void CapacityService::Answer(std::span<const uint8_t> answer, size_t request_size, cw::StreamId id,
                             const udp::endpoint& to, const std::string& address) {
  switch (budget_->Spend(address, answer.size(), host_->timekeeper().NowMs())) {
    case AddressBudget::Verdict::kSpend:
      return Send(answer, to);
    case AddressBudget::Verdict::kRefuse:
      return Refuse(request_size, id, to, address);
    case AddressBudget::Verdict::kDrop:
      return;
  }
}

// The refusal goes out only when it is no larger than the request it answers, so a forged source
// gets back no more than was sent. Callers pass the wire size of the request type as
// `request_size`.
void CapacityService::Refuse(size_t request_size, cw::StreamId id, const udp::endpoint& to,
                             const std::string& address) {
  host_->Log(address + " capacity refused: over its share");
  const auto refusal = cw::EncodeServerError(id, cw::kErrorAddressBudget);
  if (refusal.size() <= request_size) Send(refusal, to);
}

// This takes two round trips. A request without a valid cookie gets a fresh cookie, bound to the
// sender's address and port; only a request echoing that cookie gets the limits and a token.
void CapacityService::OnServerInfoRequest(std::span<const uint8_t> d, cw::StreamId id,
                                          const udp::endpoint& from, const std::string& address) {
  const int64_t now = host_->timekeeper().NowMs();
  const auto cookie = cw::ParseServerInfoRequestCookie(d);
  if (!cookie || !cookies_->Check(*cookie, address, from.port(), now)) {
    // The short form predates the cookie: anything it could be told would
    // be larger than it.
    if (d.size() < cw::kReturnCookieSize) return;
    return Answer(cw::EncodeReturnCookie(id, cookies_->Make(address, from.port(), now)), d.size(),
                  id, from, address);
  }
  const CapacityOptions& o = host_->options().capacity;
  cw::ServerInfo info;
  info.id = id;
  info.max_transfer = o.max_transfer;
  info.max_bandwidth = o.max_bandwidth;
  info.max_packet_rate = o.max_packet_rate;
  // This first encoding serves only to charge the budget for the answer.
  const auto answer = cw::Encode(info);
  switch (budget_->Spend(address, answer.size(), now)) {
    case AddressBudget::Verdict::kSpend:
      // Granted only when it goes out: a dropped answer takes no token.
      info.token = tokens_->Grant(address, now, host_->random());
      return Send(cw::Encode(info), from);
    case AddressBudget::Verdict::kRefuse:
      return Refuse(d.size(), id, from, address);
    case AddressBudget::Verdict::kDrop:
      return;
  }
}

// `active_` counts running streams of both directions together, so the total and per-address caps
// apply across downstream and upstream.
bool CapacityService::Room(const std::string& address) const {
  const CapacityOptions& o = host_->options().capacity;
  return active_.Room(address, o.max_streams, o.max_streams_per_address);
}

// Each `StreamStarted` must be matched by one `StreamEnded` for the same address, so that both the
// counter and the host's tickets are released.
void CapacityService::StreamStarted(const std::string& address) {
  active_.Add(address);
  host_->tickets().DataStarted(address);
}

void CapacityService::StreamEnded(const std::string& address) {
  active_.Remove(address);
  host_->tickets().DataEnded(address);
}

// Records older than their lifetime go, running streams never; when a
// direction still has too many, its oldest ended ones make room.
void CapacityService::Expire(int64_t now_ms) {
  const CapacityOptions& o = host_->options().capacity;
  // An ended downstream record goes once it is older than the record lifetime. A queued timer
  // handler may still hold the stream after it leaves the map.
  std::erase_if(downstreams_, [&](const auto& kv) {
    return !kv.second->running && now_ms - kv.second->started_ms > o.record_lifetime_ms;
  });
  // Dropping an upstream record also removes its key, so later data or result requests for that
  // key are ignored or refused.
  for (auto it = upstreams_.begin(); it != upstreams_.end();) {
    if (!it->second->receiving && now_ms - it->second->started_ms > o.record_lifetime_ms) {
      by_key_.erase(it->second->key);
      it = upstreams_.erase(it);
    } else {
      ++it;
    }
  }
  // `trim` runs while the count is at or above `max_records`, leaving room for one more. Example:
  // a limit of 4 with 4 ended records drops the oldest, leaving 3. If every record is running, it
  // stops early and the caller answers busy.
  auto trim = [&](auto& streams, auto running, auto on_drop) {
    while (streams.size() >= o.max_records) {
      auto oldest = streams.end();
      for (auto it = streams.begin(); it != streams.end(); ++it) {
        if (running(*it->second)) continue;
        if (oldest == streams.end() || it->second->started_ms < oldest->second->started_ms)
          oldest = it;
      }
      if (oldest == streams.end()) return;
      on_drop(*oldest->second);
      streams.erase(oldest);
    }
  };
  trim(
      downstreams_, [](const DownStream& s) { return s.running; }, [](const DownStream&) {});
  trim(
      upstreams_, [](const UpStream& s) { return s.receiving; },
      [this](const UpStream& s) { by_key_.erase(s.key); });
}

// Order matters here. The token is checked, and so renewed, first. Then duplicates, limits,
// expiry, room and budget are checked, and only then is a stream created.
void CapacityService::OnBeginDownstream(const cw::BeginDownstream& m, const udp::endpoint& from,
                                        const std::string& address) {
  const int64_t now = host_->timekeeper().NowMs();
  if (!tokens_->Use(m.token, address, now)) {
    return Answer(cw::EncodeServerError(m.id, cw::kErrorBadToken), cw::kBeginDownstreamSize, m.id,
                  from, address);
  }
  // The agent repeats its request when the first data is slow to come: the
  // stream it started already answers it.
  const StreamKey key{address, m.id};
  // A repeat gets no answer. The check runs before `Expire`, so an ended record that has not yet
  // expired also absorbs a repeat.
  if (downstreams_.count(key) != 0) return;
  const CapacityOptions& o = host_->options().capacity;
  if (const uint32_t refused =
          CheckStreamRequest(m.packet_size, m.packets_per_second, m.total_packets, o)) {
    host_->Log(address + " capacity downstream refused (" + std::to_string(refused) + ")");
    return Answer(cw::EncodeServerError(m.id, refused), cw::kBeginDownstreamSize, m.id, from,
                  address);
  }
  // Expiring first lets stale records free room before the busy check.
  Expire(now);
  if (!Room(address) || downstreams_.size() >= o.max_records) {
    return Answer(cw::EncodeServerError(m.id, cw::kErrorBusy), cw::kBeginDownstreamSize, m.id,
                  from, address);
  }
  // The budget reserves the stream's rate in bytes per second together with its total bytes.
  // `EndDownstream` hands back the same rate product.
  const uint64_t rate = uint64_t{m.packets_per_second} * m.packet_size;
  switch (budget_->StartStream(address, rate, uint64_t{m.total_packets} * m.packet_size, now)) {
    case AddressBudget::Verdict::kSpend:
      break;
    case AddressBudget::Verdict::kRefuse:
      return Refuse(cw::kBeginDownstreamSize, m.id, from, address);
    case AddressBudget::Verdict::kDrop:
      return;
  }
  auto s = std::make_shared<DownStream>(host_->io());
  s->to = from;
  s->address = address;
  s->id = m.id;
  s->packet_size = m.packet_size;
  s->pps = m.packets_per_second;
  s->total = m.total_packets;
  s->started_ms = now;
  s->running = true;
  s->datagram.assign(m.packet_size, 0);
  s->start = std::chrono::steady_clock::now();
  // Example: 1,000 packets at 200 pps give a length of 5,000 ms, so `give_up` falls 2 × 5,000 +
  // 5,000 = 15,000 ms after the start.
  const int64_t length_ms = static_cast<int64_t>(uint64_t{s->total} * 1000 / s->pps);
  s->give_up = s->start + std::chrono::milliseconds(2 * length_ms + kStreamGraceMs);
  downstreams_[key] = s;
  StreamStarted(address);
  host_->Log(address + " capacity downstream " + std::to_string(s->pps) + " pps x " +
             std::to_string(s->total) + " of " + std::to_string(s->packet_size) + " bytes");
  // The first `Pace` sends packet 0 at once, since one packet is already due at zero elapsed time.
  Pace(s);
}

void CapacityService::Pace(const std::shared_ptr<DownStream>& s) {
  if (!socket_) return;
  using namespace std::chrono;
  const auto now = steady_clock::now();
  // Due packets are counted from the stream's start, not from the last tick, so late wake-ups
  // catch up. Example: 2,500 µs at 1,000 pps gives 2 + 1 = 3 due (packets 0 to 2).
  const uint64_t elapsed_us =
      static_cast<uint64_t>(duration_cast<microseconds>(now - s->start).count());
  // Packets due by now: packet i is due at i / pps seconds.
  const uint64_t due = std::min<uint64_t>(s->total, elapsed_us * s->pps / 1'000'000 + 1);
  while (s->sent < due) {
    // Only the header of the reused buffer is rewritten, with the id and the sequence number
    // `sent`.
    cw::EncodeDownstreamData(s->id, s->sent, s->datagram);
    asio::error_code ec;
    socket_->send_to(asio::buffer(s->datagram), s->to, 0, ec);
    // On would_block, `sent` stays where it is, so the same packet is tried again on the next
    // tick.
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;  // next tick
    ++s->sent;  // any other error loses the datagram, as on the line
  }
  // The stream ends when every packet is sent, or when its give-up time passes with packets still
  // unsent.
  if (s->sent >= s->total || now >= s->give_up) return EndDownstream(s);
  // The next wake-up is at the due time of packet `sent`, but no sooner than 500 µs from now.
  // Example: at 10,000 pps, each wake sends about 5 packets.
  const auto next_due = s->start + microseconds(uint64_t{s->sent} * 1'000'000 / s->pps);
  s->timer.expires_at(std::max(next_due, now + kMinPaceStep));
  // The lambda's shared pointer keeps the stream alive after its record is erased. A cancelled
  // timer or an ended stream does not pace again.
  s->timer.async_wait([this, s](const asio::error_code& ec) {
    if (!ec && s->running) Pace(s);
  });
}

// `running` makes this idempotent, so the slot and the budget rate are released only once. The
// record stays in `downstreams_` to absorb repeats until it expires.
void CapacityService::EndDownstream(const std::shared_ptr<DownStream>& s) {
  if (!s->running) return;
  s->running = false;
  StreamEnded(s->address);
  budget_->EndStream(s->address, uint64_t{s->pps} * s->packet_size);
  host_->Log(s->address + " capacity downstream sent " + std::to_string(s->sent) + " of " +
             std::to_string(s->total));
}

void CapacityService::OnBeginUpstream(const cw::BeginUpstream& m, const udp::endpoint& from,
                                      const std::string& address) {
  const int64_t now = host_->timekeeper().NowMs();
  if (!tokens_->Use(m.token, address, now)) {
    return Answer(cw::EncodeServerError(m.id, cw::kErrorBadToken), cw::kBeginUpstreamSize, m.id,
                  from, address);
  }
  const StreamKey key{address, m.id};
  // A repeat answers with the existing key rather than starting a second stream.
  if (auto it = upstreams_.find(key); it != upstreams_.end()) {
    // A repeated start (the first ack was lost): the same key again.
    return Answer(cw::EncodeBeginUpstreamAck(m.id, it->second->key), cw::kBeginUpstreamSize, m.id,
                  from, address);
  }
  const CapacityOptions& o = host_->options().capacity;
  if (const uint32_t refused =
          CheckStreamRequest(m.packet_size, m.packets_per_second, m.total_packets, o)) {
    host_->Log(address + " capacity upstream refused (" + std::to_string(refused) + ")");
    return Answer(cw::EncodeServerError(m.id, refused), cw::kBeginUpstreamSize, m.id, from,
                  address);
  }
  Expire(now);
  if (!Room(address) || upstreams_.size() >= o.max_records) {
    return Answer(cw::EncodeServerError(m.id, cw::kErrorBusy), cw::kBeginUpstreamSize, m.id, from,
                  address);
  }
  auto s = std::make_shared<UpStream>(host_->io(), m.total_packets, m.packet_size);
  s->address = address;
  s->id = m.id;
  s->token = m.token;
  s->started_ms = now;
  s->receiving = true;
  // Keys are drawn until unused, so `by_key_` never maps one key to two streams.
  do {
    FillRandom(host_->random(), s->key);
  } while (by_key_.count(s->key) != 0);
  upstreams_[key] = s;
  by_key_[s->key] = s;
  StreamStarted(address);
  // The stream's slot is held for twice its length plus a grace, whether or
  // not every packet comes.
  const int64_t length_ms =
      static_cast<int64_t>(uint64_t{m.total_packets} * 1000 / m.packets_per_second);
  // Example: 500 packets at 100 pps give 5,000 ms, so the slot is held for at most 15,000 ms.
  s->timer.expires_after(std::chrono::milliseconds(2 * length_ms + kStreamGraceMs));
  s->timer.async_wait([this, s](const asio::error_code& ec) {
    // A cancelled wait reports an error and is skipped; `EndUpstreamReceiving` is idempotent
    // anyway.
    if (!ec) EndUpstreamReceiving(s);
  });
  host_->Log(address + " capacity upstream " + std::to_string(m.packets_per_second) + " pps x " +
             std::to_string(m.total_packets) + " of " + std::to_string(m.packet_size) + " bytes");
  // The ack goes out only after both maps are filled, so data that follows it at once finds its
  // stream.
  Answer(cw::EncodeBeginUpstreamAck(m.id, s->key), cw::kBeginUpstreamSize, m.id, from, address);
}

// Cancelling the timer makes its queued handler see an aborted wait. The record stays in place for
// result requests.
void CapacityService::EndUpstreamReceiving(const std::shared_ptr<UpStream>& s) {
  if (!s->receiving) return;
  s->receiving = false;
  s->timer.cancel();
  StreamEnded(s->address);
}

void CapacityService::OnUpstreamData(const cw::UpstreamDataHead& m, size_t bytes,
                                     const std::string& address) {
  // Data is never answered. The key, address, id and token must all match, and once receiving has
  // ended, any further datagrams are ignored.
  const auto it = by_key_.find(m.key);
  if (it == by_key_.end()) return;
  const std::shared_ptr<UpStream>& s = it->second;
  if (!s->receiving || s->address != address || s->id != m.id || s->token != m.token) return;
  s->record.Arrived(m.sequence, static_cast<uint32_t>(bytes), host_->timekeeper().NowMs());
  // The last distinct packet ends receiving early and frees the slot before the timer would.
  if (s->record.distinct() == s->record.total_packets()) EndUpstreamReceiving(s);
}

void CapacityService::OnRequestResult(const cw::RequestUpstreamResult& m, const udp::endpoint& from,
                                      const std::string& address) {
  // A wrong key, address, id or token all give the same bad-request error. A valid token is
  // renewed.
  const auto it = by_key_.find(m.key);
  if (it == by_key_.end() || it->second->address != address || it->second->id != m.id ||
      !tokens_->Use(m.token, address, host_->timekeeper().NowMs())) {
    return Answer(cw::EncodeServerError(m.id, cw::kErrorBadRequest), cw::kRequestUpstreamResultSize,
                  m.id, from, address);
  }
  // Asking for the results means the sending is over.
  EndUpstreamReceiving(it->second);
  // The page goes through the budget like any answer; `request_size` limits only a refusal, not
  // the page itself.
  Answer(it->second->record.Page(m.id, m.page), cw::kRequestUpstreamResultSize, m.id, from,
         address);
}

}  // namespace ombrel::testserver
