/*
 * Opens the DHCP client port for one interface. It uses the given interface or the default
 * route's, and checks that the interface exists and has an Ethernet address. It opens an IPv4
 * datagram socket, sets reuse and broadcast, where a failure is only logged, and then binds to the
 * device and to port 68. Every fatal step returns the ClientPort with its socket closed and
 * failure_text set, with log lines collected along the way.
 */
#include "dhcp_helper/client_port.h"

#include "protocol/dhcp_wire.h"

namespace ombrel::dhcp_helper {

namespace {

namespace wire = protocol::dhcp;

ClientPort Failed(ClientPort port, std::string text) {
  // Closing the socket makes an invalid socket the caller's sign of failure.
  port.socket.Close();
  port.failure_text = std::move(text);
  return port;
}

void LogError(ClientPort* port, const char* what, int error) {
  // Produces "what: Error N\n". Callers whose `what` starts with '\n' get an empty line before it.
  port->log.push_back(std::string(what) + ": Error " + std::to_string(error) + "\n");
}

}  // namespace

std::string DhcpRightsText(const platform::LinkPrivileges& held, int unprivileged_port_start) {
  std::string missing;
  // Binding port 68 needs CAP_NET_BIND_SERVICE only while unprivileged ports start above 68. With
  // a start of 0, only CAP_NET_RAW is named.
  if (!held.bind_service && unprivileged_port_start > wire::kClientPort) {
    missing = "CAP_NET_BIND_SERVICE";
  }
  if (!held.net_raw) missing += missing.empty() ? "CAP_NET_RAW" : " and CAP_NET_RAW";
  // When neither right looks missing but permission was still denied, both are named.
  if (missing.empty()) missing = "CAP_NET_BIND_SERVICE and CAP_NET_RAW";
  return "DHCP: the DHCP client port 68 needs root or the capabilities CAP_NET_BIND_SERVICE and "
         "CAP_NET_RAW; this process lacks " +
         missing;
}

ClientPort OpenClientPort(const std::string& interface_name) {
  ClientPort o;
  if (!interface_name.empty()) {
    o.interface_name = interface_name;
  } else if (std::optional<std::string> found = platform::LinkInterface()) {
    o.interface_name = *found;
  } else {
    return Failed(std::move(o), "DHCP: no network interface to send the DHCP discover from");
  }
  if (!platform::InterfaceExists(o.interface_name)) {
    // The text is made before `o` is moved: the order in which a call's
    // arguments are evaluated is the compiler's choice.
    std::string text = "DHCP: there is no network interface " + o.interface_name;
    return Failed(std::move(o), std::move(text));
  }
  // The address is kept for the DISCOVER the caller builds.
  std::optional<platform::MacAddress> mac = platform::InterfaceMacAddress(o.interface_name);
  if (!mac) {
    std::string text = "DHCP: network interface " + o.interface_name + " has no Ethernet address";
    return Failed(std::move(o), std::move(text));
  }
  o.mac = *mac;

  o.socket = platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
  if (!o.socket.valid()) {
    LogError(&o, "cannot create socket", platform::LastSocketError().code);
    return Failed(std::move(o), "DHCP: cannot create socket");
  }
  if (o.socket.SetReuseAddress(true) != 0) {
    LogError(&o, "\nFailed to set reuse address option", platform::LastSocketError().code);
  }
  if (o.socket.SetBroadcast(true) != 0) {
    LogError(&o, "\nFailed to set broadcast option", platform::LastSocketError().code);
  }
  // Bound to the device, the limited broadcast leaves through this interface
  // and only this interface's answers come back, however many there are.
  auto refused = [&](const char* what) {
    const platform::SocketError e = platform::LastSocketError();
    LogError(&o, what, e.code);
    std::string text =
        platform::IsPermissionDenied(e)
            ? DhcpRightsText(platform::CurrentLinkPrivileges(), platform::UnprivilegedPortStart())
            : "DHCP: Failed to bind to DHCP client port: " + platform::SocketErrorText(e);
    return Failed(std::move(o), std::move(text));
  };
  // The device binding comes before the port binding. A permission failure from either is
  // described by DhcpRightsText.
  if (o.socket.BindToDevice(o.interface_name) != 0) {
    return refused("\nFailed to bind to local port/interface");
  }
  if (o.socket.Bind(platform::SockAddr::Any(platform::Family::kIPv4, wire::kClientPort)) != 0) {
    return refused("\nFailed to bind to local port/interface");
  }
  return o;
}

}  // namespace ombrel::dhcp_helper
