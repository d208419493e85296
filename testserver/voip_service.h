#pragma once

// The VoIP service: an upstream port on which an agent starts a session,
// streams numbered packets and reads their arrival times back in pages; a
// downstream port on which it asks for a paced stream stamped with send
// times; and a SIP port (UDP and TCP) that answers REGISTER, INVITE and BYE
// with 200, after a digest challenge when configured, and OPTIONS, echoing
// the Vias as they arrived (the top one also in Base64) and the request's
// body so the agent can see what a router rewrote (see sip_answer.h). It also
// writes the "voip." group of the configuration reply.
//
// Pages and downstream streams go only to an address that has echoed the
// service's return cookie; until then no answer is larger than its request.
// Every answer and downstream session is charged to the address's budget.

#include <asio.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/voip_wire.h"
#include "testserver/address_budget.h"
#include "testserver/address_counter.h"
#include "testserver/options.h"
#include "testserver/return_cookie.h"
#include "testserver/service.h"
#include "testserver/sip_answer.h"

namespace ombrel::testserver {

namespace voip_wire = protocol::voip;

// Arrival of each packet of one upstream session, once per packet number.
class VoipArrivals {
 public:
  explicit VoipArrivals(uint32_t packets) : ms_(packets, voip_wire::kPageNotReceived) {}
  // A repeated or out-of-range number changes nothing; times below 0 are
  // kept as 0 so they never read as a marker.
  void Arrived(uint32_t number, int64_t ms_since_start);
  // The values of page `page` (empty beyond the last).
  std::vector<int32_t> Page(uint32_t page) const;
  size_t received() const { return received_; }

 private:
  std::vector<int32_t> ms_;
  size_t received_ = 0;
};

class VoipService final : public Service {
 public:
  VoipService();
  ~VoipService() override;

  bool Start(ServiceHost& host, std::string* error) override;
  void AppendConfig(std::string_view peer, std::string* out) const override;
  void AppendPlugins(std::vector<std::string>* names) const override;
  void Stop() override;

  uint16_t port() const { return port_; }
  uint16_t upload_port() const { return upload_port_; }
  uint16_t sip_port() const { return sip_port_; }

 private:
  struct UpSession;
  struct DownSession;
  struct SipConnection;
  using Key = std::pair<std::string, voip_wire::SessionId>;

  void ReceiveUp();
  void ReceiveDown();
  void ReceiveSip();
  void HandleUp(std::span<const uint8_t> d, const asio::ip::udp::endpoint& from);
  void HandleDown(std::span<const uint8_t> d, const asio::ip::udp::endpoint& from);
  void HandleSipDatagram(std::string_view d, const asio::ip::udp::endpoint& from);
  void AcceptSip(asio::ip::tcp::socket socket);
  void ReadSip(const std::shared_ptr<SipConnection>& c);
  void EndSip(const std::shared_ptr<SipConnection>& c);
  void Pace(const std::shared_ptr<DownSession>& s);
  void EndDown(const std::shared_ptr<DownSession>& s);
  bool Room(const std::string& address) const;
  void Started(const std::string& address);
  void Ended(const std::string& address);
  void Expire(int64_t now_ms);
  // Sends `answer` when the address's budget has room for it; past the
  // address's share, a refusal when it is no larger than the request.
  void Answer(asio::ip::udp::socket& socket, std::span<const uint8_t> answer, size_t request_size,
              voip_wire::SessionId id, const asio::ip::udp::endpoint& to,
              const std::string& address);
  void Refuse(asio::ip::udp::socket& socket, size_t request_size, voip_wire::SessionId id,
              const asio::ip::udp::endpoint& to, const std::string& address);
  // True when the request carries the cookie of the address and port it
  // came from; else the cookie is sent, when it is no larger than the request.
  bool Proven(asio::ip::udp::socket& socket, std::span<const uint8_t> d, size_t fixed_size,
              voip_wire::SessionId id, const asio::ip::udp::endpoint& from,
              const std::string& address, int64_t now_ms);

  ServiceHost* host_ = nullptr;
  std::unique_ptr<ReturnCookie> cookies_;
  std::unique_ptr<AddressBudget> budget_;
  std::unique_ptr<asio::ip::udp::socket> up_socket_;
  std::unique_ptr<asio::ip::udp::socket> down_socket_;
  std::unique_ptr<asio::ip::udp::socket> sip_socket_;
  uint16_t port_ = 0;
  uint16_t upload_port_ = 0;
  uint16_t sip_port_ = 0;
  std::array<uint8_t, 2048> up_buffer_{};
  std::array<uint8_t, 2048> down_buffer_{};
  std::array<char, 2048> sip_buffer_{};
  asio::ip::udp::endpoint up_from_;
  asio::ip::udp::endpoint down_from_;
  asio::ip::udp::endpoint sip_from_;
  std::map<Key, std::shared_ptr<UpSession>> ups_;
  std::map<Key, std::shared_ptr<DownSession>> downs_;
  AddressCounter active_;
  std::unique_ptr<SipResponder> sip_responder_;
  AddressCounter sip_;
};

}  // namespace ombrel::testserver
