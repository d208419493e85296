#pragma once

// What kind of address a destination is: public unicast, or one of the ranges
// that lead into the user's own machine or network, or nowhere on the
// internet. A web page may have the agent send only to public unicast
// addresses unless the user allowed it more, so every range that is not
// plainly reachable on the public internet counts as not public.

#include <array>
#include <cstdint>

#include "platform/socket.h"

namespace ombrel::platform {

enum class AddressClass {
  kPublic,
  kUnspecified,         // 0.0.0.0, ::
  kThisNetwork,         // 0.0.0.0/8
  kLoopback,            // 127.0.0.0/8, ::1
  kPrivate,             // 10/8, 172.16/12, 192.168/16
  kSharedAddressSpace,  // 100.64.0.0/10 (carrier-grade NAT)
  kLinkLocal,           // 169.254/16, fe80::/10
  kUniqueLocal,         // fc00::/7
  kSiteLocal,           // fec0::/10, deprecated but still routed by some networks
  kMulticast,           // 224/4, ff00::/8
  kBroadcast,           // 255.255.255.255
  kDocumentation,       // 192.0.2/24, 198.51.100/24, 203.0.113/24, 2001:db8::/32, 3fff::/20
  kBenchmarking,        // 198.18/15, 2001:2::/48
  kProtocolAssignment,  // 192.0.0/24, 2001::/23
  kReserved,            // 240/4, 192.88.99/24, everything of IPv6 outside 2000::/3, ...
};

// The class of a host-order IPv4 address.
AddressClass ClassifyIPv4(uint32_t host_order);
// The class of an IPv6 address in network order. The IPv4-mapped form
// (::ffff:0:0/96), the NAT64 prefixes (64:ff9b::/96, 64:ff9b:1::/48) and
// 6to4 (2002::/16) carry an IPv4 address that the packets end up at, and
// take that address's class.
AddressClass ClassifyIPv6(const std::array<uint8_t, 16>& bytes);
AddressClass ClassifyAddress(const SockAddr& address);

// "public", "loopback", "private", ... for log lines.
const char* AddressClassName(AddressClass address_class);

}  // namespace ombrel::platform
