#include "platform/ipv4_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/socket_native.h"

namespace ombrel::platform {

uint32_t IPv4HostOrder(const SockAddr& address) {
  if (address.family() != Family::kIPv4) return 0;
  sockaddr_in in4;
  std::memcpy(&in4, address.data(), sizeof in4);
  return ntohl(in4.sin_addr.s_addr);
}

SockAddr IPv4FromHostOrder(uint32_t host_order, uint16_t port) {
  SockAddr address;
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_port = htons(port);
  in4.sin_addr.s_addr = htonl(host_order);
  std::memcpy(address.data(), &in4, sizeof in4);
  address.set_size(sizeof in4);
  return address;
}

}  // namespace ombrel::platform
