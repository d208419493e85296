#pragma once

// An ICMP echo socket for tracing a route. A raw ICMP socket where the process
// may open one (root or CAP_NET_RAW); otherwise Linux's unprivileged ICMP
// datagram socket, on which the kernel fills in the identifier and checksum,
// hands back only our own echo replies, and delivers the time-exceeded and
// unreachable answers through the error queue (IP_RECVERR) with the router
// that sent them.

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace ombrel::platform {

enum class IcmpMode { kRaw, kDatagram };
enum class IcmpPreference { kRawFirst, kDatagramOnly };

struct IcmpMessage {
  static constexpr size_t kCapacity = 1024;
  std::array<uint8_t, kCapacity> bytes{};
  size_t length = 0;
  // Host-order IPv4 address of the sender: the answering host, or for an
  // error-queue message the router that reported the error.
  uint32_t from = 0;
  // Raw: bytes start with the IP header. Datagram: bytes start with the ICMP
  // header of a reply, or (from the error queue) with our own echo request.
  bool has_ip_header = false;
  bool from_error_queue = false;
  uint8_t error_type = 0;  // ICMP type and code of an error-queue message
  uint8_t error_code = 0;
  // How long the message had waited in the kernel when it was read, from its
  // arrival stamp; 0 when the kernel gave none. A reply read late (the tracer
  // is busy probing other hops) still gets its true round trip.
  int64_t age_us = 0;
};

class IcmpSocket {
 public:
  IcmpSocket() = default;
  // Opens a non-blocking IPv4 ICMP socket; invalid() on failure with the
  // reason of the last attempt in *error.
  static IcmpSocket Open(IcmpPreference preference, SocketError* error);

  bool valid() const { return socket_.valid(); }
  IcmpMode mode() const { return mode_; }
  // The identifier our echo requests carry, as the little-endian field reads:
  // the process's for a raw socket, the kernel's choice for a datagram one.
  uint16_t identifier() const { return identifier_; }
  void set_identifier(uint16_t id) { identifier_ = id; }

  // 0 or -1 with the reason in LastSocketError().
  int SetTtl(int ttl);
  int SetTos(int tos);
  long SendTo(const uint8_t* data, size_t length, uint32_t destination);
  // Waits at most timeout_ms for one message. 1 with *out filled, 0 when
  // nothing came, -1 on an error of the socket itself.
  int Receive(int timeout_ms, IcmpMessage* out);

 private:
  Socket socket_;
  IcmpMode mode_ = IcmpMode::kRaw;
  uint16_t identifier_ = 0;
};

}  // namespace ombrel::platform
