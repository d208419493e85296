#pragma once

// The DHCP engine's way onto the local link: a UDP socket on the client port,
// bound to one interface, allowed to broadcast. The engine's exchange only
// sends and receives through this; unit tests put a scripted link in its
// place.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/network_interface.h"

namespace ombrel::engine {

class DhcpLink {
 public:
  virtual ~DhcpLink() = default;
  // Broadcasts to the server port: bytes sent, or -1 with *error set.
  virtual long Broadcast(std::span<const uint8_t> datagram, int* error) = 0;
  // Waits up to timeout_ms for one datagram: its length (cut to the buffer),
  // 0 when none came, -1 on failure.
  virtual long Receive(std::span<uint8_t> buffer, int timeout_ms) = 0;
};

struct DhcpLinkOpening {
  std::unique_ptr<DhcpLink> link;  // null on failure
  int error = 0;                   // engine error of a failure
  std::string failure_text;        // why, for the log and the page
  std::string interface_name;
  platform::MacAddress mac{};
};

// interface_name empty: the interface of the default route.
using DhcpLinkOpener = std::function<DhcpLinkOpening(const std::string& interface_name)>;

// The real link.
DhcpLinkOpening OpenDhcpLink(const std::string& interface_name);

// The text a client without the rights to the client port is told.
std::string DhcpRightsText(const platform::LinkPrivileges& held, int unprivileged_port_start);

}  // namespace ombrel::engine
