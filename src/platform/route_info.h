#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace ombrel::platform {

// Interface of the best route to an address: the matching route with the
// longest prefix, then the lowest metric. nullopt when no route matches or the
// routing table cannot be read.
std::optional<std::string> BestRouteInterface(const SockAddr& destination);

// Interface of the IPv4 default route (0.0.0.0/0) with the lowest metric;
// nullopt when there is none or the table cannot be read.
std::optional<std::string> DefaultRouteInterface();

// "Ethernet", "WiFi" or "Unknown" for the interface the system would use to
// reach `destination` (loopback, tunnels, no route: "Unknown").
std::string RouteConnectionType(const SockAddr& destination);

// The parsers behind BestRouteInterface, over the text of the kernel's IPv4
// table (/proc/net/route) and IPv6 table (/proc/net/ipv6_route).
std::optional<std::string> BestIPv4RouteInterface(std::string_view table,
                                                  uint32_t address_host_order);
std::optional<std::string> DefaultIPv4RouteInterface(std::string_view table);
std::optional<std::string> BestIPv6RouteInterface(std::string_view table,
                                                  const unsigned char (&address)[16]);

}  // namespace ombrel::platform
