#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace ombrel::platform {

// Host-order value of an IPv4 socket address; 0 for any other family.
uint32_t IPv4HostOrder(const SockAddr& address);

// An IPv4 socket address from a host-order value and a port.
SockAddr IPv4FromHostOrder(uint32_t host_order, uint16_t port);

}  // namespace ombrel::platform
