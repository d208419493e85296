#pragma once

// The UDP capacity service: one datagram port on which an agent asks for the
// server's limits and a token, then for paced downstream streams, and sends
// upstream streams whose arrivals it reads back in result pages. It also
// writes the "capacity." group of the configuration reply.
//
// Nothing larger than a request goes to an address before it has echoed the
// service's return cookie: the limits and the token come only to an
// information request that carries it. The token, unguessable, then binds
// every later request to the address that received it, so a forged source
// address cannot start a stream towards someone else. Every answer and
// stream is charged to the address's budget.

#include <asio.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/capacity_wire.h"
#include "testserver/address_budget.h"
#include "testserver/address_counter.h"
#include "testserver/options.h"
#include "testserver/random_source.h"
#include "testserver/return_cookie.h"
#include "testserver/service.h"

namespace ombrel::testserver {

namespace capacity_wire = protocol::capacity;

// Tokens handed out by ServerInfo answers, each bound to its client address
// and valid for a while. Bounded: an address holds a few, the book a few
// thousand; the oldest make room.
class CapacityTokenBook {
 public:
  CapacityTokenBook(size_t max_tokens, size_t max_per_address, int64_t lifetime_ms)
      : max_tokens_(max_tokens), max_per_address_(max_per_address), lifetime_ms_(lifetime_ms) {}

  capacity_wire::Token Grant(const std::string& address, int64_t now_ms, RandomSource& random);
  // True when the token was granted to this address and has not expired;
  // a token in use lives on for another lifetime.
  bool Use(const capacity_wire::Token& token, const std::string& address, int64_t now_ms);
  size_t size() const { return tokens_.size(); }

 private:
  struct Entry {
    std::string address;
    int64_t expires_ms = 0;
  };
  void Forget(const capacity_wire::Token& token);

  size_t max_tokens_;
  size_t max_per_address_;
  int64_t lifetime_ms_;
  std::map<capacity_wire::Token, Entry> tokens_;
  std::deque<capacity_wire::Token> order_;  // oldest first
};

// Why a stream request is refused (0: it may run), from the server's limits.
uint32_t CheckStreamRequest(uint32_t packet_size, uint32_t packets_per_second,
                            uint32_t total_packets, const CapacityOptions& options);

// What the server keeps of one upstream stream: the arrival of every
// sequence number once, and the totals of its result pages.
class UpstreamRecord {
 public:
  UpstreamRecord(uint32_t total_packets, uint32_t packet_size);

  // One datagram of the stream; a repeated or out-of-range sequence number
  // changes nothing.
  void Arrived(uint32_t sequence, uint32_t bytes, int64_t now_ms);
  uint32_t distinct() const { return distinct_; }
  uint64_t bytes() const { return bytes_; }
  int64_t elapsed_ms() const { return distinct_ == 0 ? 0 : last_ms_ - first_ms_; }
  // 1/100 % of the packets that never arrived.
  int16_t loss() const;
  uint8_t page_count() const;
  // Result page `page` (empty entries beyond the last page).
  std::vector<uint8_t> Page(capacity_wire::StreamId id, uint8_t page) const;
  uint32_t total_packets() const { return total_; }

 private:
  uint32_t total_;
  std::vector<bool> seen_;
  // One slot per sequence number the result pages can carry.
  std::vector<capacity_wire::ResultEntry> entries_;
  uint32_t distinct_ = 0;
  uint64_t bytes_ = 0;
  int64_t first_ms_ = 0;
  int64_t last_ms_ = 0;
};

class CapacityService final : public Service {
 public:
  CapacityService();
  ~CapacityService() override;

  bool Start(ServiceHost& host, std::string* error) override;
  void AppendConfig(std::string_view peer, std::string* out) const override;
  void AppendPlugins(std::vector<std::string>* names) const override;
  void Stop() override;

  uint16_t port() const { return port_; }

 private:
  struct DownStream;
  struct UpStream;
  using StreamKey = std::pair<std::string, capacity_wire::StreamId>;

  void Receive();
  void Handle(std::span<const uint8_t> d, const asio::ip::udp::endpoint& from);
  void OnServerInfoRequest(std::span<const uint8_t> d, capacity_wire::StreamId id,
                           const asio::ip::udp::endpoint& from, const std::string& address);
  void OnBeginDownstream(const capacity_wire::BeginDownstream& m,
                         const asio::ip::udp::endpoint& from, const std::string& address);
  void OnBeginUpstream(const capacity_wire::BeginUpstream& m, const asio::ip::udp::endpoint& from,
                       const std::string& address);
  void OnUpstreamData(const capacity_wire::UpstreamDataHead& m, size_t bytes,
                      const std::string& address);
  void OnRequestResult(const capacity_wire::RequestUpstreamResult& m,
                       const asio::ip::udp::endpoint& from, const std::string& address);
  void Pace(const std::shared_ptr<DownStream>& s);
  void EndDownstream(const std::shared_ptr<DownStream>& s);
  void EndUpstreamReceiving(const std::shared_ptr<UpStream>& s);
  // True when another stream may start for this address.
  bool Room(const std::string& address) const;
  void StreamStarted(const std::string& address);
  void StreamEnded(const std::string& address);
  void Expire(int64_t now_ms);
  void Send(std::span<const uint8_t> d, const asio::ip::udp::endpoint& to);
  // Sends `answer` when the address's budget has room for it; past the
  // address's share, a refusal when it is no larger than the request.
  void Answer(std::span<const uint8_t> answer, size_t request_size, capacity_wire::StreamId id,
              const asio::ip::udp::endpoint& to, const std::string& address);
  void Refuse(size_t request_size, capacity_wire::StreamId id, const asio::ip::udp::endpoint& to,
              const std::string& address);

  ServiceHost* host_ = nullptr;
  std::unique_ptr<asio::ip::udp::socket> socket_;
  uint16_t port_ = 0;
  std::unique_ptr<CapacityTokenBook> tokens_;
  std::unique_ptr<ReturnCookie> cookies_;
  std::unique_ptr<AddressBudget> budget_;
  std::array<uint8_t, 2048> buffer_{};
  asio::ip::udp::endpoint sender_;
  // Streams started recently (running or ended), so that a repeated start
  // request starts nothing new; and the upstream records by key.
  std::map<StreamKey, std::shared_ptr<DownStream>> downstreams_;
  std::map<StreamKey, std::shared_ptr<UpStream>> upstreams_;
  std::map<capacity_wire::UpstreamKey, std::shared_ptr<UpStream>> by_key_;
  AddressCounter active_;
};

}  // namespace ombrel::testserver
