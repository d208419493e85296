#pragma once

// The DHCP client port of one interface: a UDP socket bound to port 68 and
// to the interface, allowed to broadcast. Opening it needs root or the
// capabilities CAP_NET_BIND_SERVICE and CAP_NET_RAW, which is why the helper
// program does it and the agent does not.

#include <string>
#include <vector>

#include "platform/network_interface.h"
#include "platform/socket.h"

namespace ombrel::dhcp_helper {

struct ClientPort {
  platform::Socket socket;   // invalid when the port could not be opened
  std::string failure_text;  // why, for the log and the page
  std::string interface_name;
  platform::MacAddress mac{};
  std::vector<std::string> log;  // lines for the caller's log, each ending in '\n'
};

// interface_name empty: the interface of the default route.
ClientPort OpenClientPort(const std::string& interface_name);

// The text a client without the rights to the client port is told.
std::string DhcpRightsText(const platform::LinkPrivileges& held, int unprivileged_port_start);

}  // namespace ombrel::dhcp_helper
