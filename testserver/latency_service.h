#pragma once

// The latency endpoint (protocol/latency_wire.h): a TCP line echo behind
// "GET /spindra/latency" on the HTTP port and a UDP echo on a port of its
// own, both answering at once, so that an agent can time round trips while
// its speed test fills the line. It writes the "latency." group of the
// configuration reply.
//
// Neither echo sends more than it received: the TCP echo answers a line with
// the same line, the UDP echo a probe with a datagram of the probe's size
// (an answer, or a refusal past the address's share), and an answer or
// anything else is never answered. Each address gets a
// bounded share: TCP echoes at once, lines per second on one echo, UDP
// answers per second; the service has bounds in all beside them.

#include <asio.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/address_budget.h"
#include "testserver/address_counter.h"
#include "testserver/options.h"
#include "testserver/service.h"

namespace ombrel::testserver {

class LatencyService final : public Service {
 public:
  LatencyService();
  ~LatencyService() override;

  bool Start(ServiceHost& host, std::string* error) override;
  void AppendConfig(std::string_view peer, std::string* out) const override;
  void Stop() override;

  uint16_t udp_port() const { return udp_port_; }

  // --- shared with its echo sessions, on the event loop thread ---
  ServiceHost& host() { return *host_; }
  const LatencyOptions& options() const { return host_->options().latency; }
  AddressCounter& echoes() { return echoes_; }

 private:
  void BeginEcho(const std::shared_ptr<HttpExchange>& ex);
  void Receive();
  void Handle(std::span<const uint8_t> d, const asio::ip::udp::endpoint& from);

  ServiceHost* host_ = nullptr;
  bool enabled_ = false;
  AddressCounter echoes_;
  std::unique_ptr<asio::ip::udp::socket> socket_;
  uint16_t udp_port_ = 0;
  std::unique_ptr<AddressBudget> budget_;
  std::array<uint8_t, 2048> buffer_{};
  asio::ip::udp::endpoint sender_;
};

}  // namespace ombrel::testserver
