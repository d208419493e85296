#include "engine/dhcp/dhcp_link.h"

#include <string_view>

#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "platform/socket.h"
#include "protocol/dhcp_wire.h"

namespace ombrel::engine {

namespace {

namespace wire = protocol::dhcp;

class SocketLink final : public DhcpLink {
 public:
  explicit SocketLink(platform::Socket socket) : socket_(std::move(socket)) {}

  long Broadcast(std::span<const uint8_t> datagram, int* error) override {
    static const platform::SockAddr kBroadcast =
        *platform::SockAddr::Parse("255.255.255.255", wire::kServerPort);
    const long sent = socket_.SendTo(datagram.data(), datagram.size(), kBroadcast);
    if (sent < 0 && error != nullptr) *error = platform::LastSocketError().code;
    return sent;
  }

  long Receive(std::span<uint8_t> buffer, int timeout_ms) override {
    const int ready = platform::WaitReadable(socket_, timeout_ms);
    if (ready <= 0) return ready;
    platform::SockAddr from;
    return socket_.RecvFrom(buffer.data(), buffer.size(), &from);
  }

 private:
  platform::Socket socket_;
};

DhcpLinkOpening Failed(DhcpLinkOpening opening, int error, std::string text) {
  opening.error = error;
  opening.failure_text = std::move(text);
  return opening;
}

}  // namespace

std::string DhcpRightsText(const platform::LinkPrivileges& held, int unprivileged_port_start) {
  std::string missing;
  if (!held.bind_service && unprivileged_port_start > wire::kClientPort) {
    missing = "CAP_NET_BIND_SERVICE";
  }
  if (!held.net_raw) missing += missing.empty() ? "CAP_NET_RAW" : " and CAP_NET_RAW";
  if (missing.empty()) missing = "CAP_NET_BIND_SERVICE and CAP_NET_RAW";
  return "DHCP: the DHCP client port 68 needs root or the capabilities CAP_NET_BIND_SERVICE and "
         "CAP_NET_RAW; this process lacks " +
         missing;
}

DhcpLinkOpening OpenDhcpLink(const std::string& interface_name) {
  DhcpLinkOpening o;
  if (!interface_name.empty()) {
    o.interface_name = interface_name;
  } else if (std::optional<std::string> found = platform::LinkInterface()) {
    o.interface_name = *found;
  } else {
    return Failed(std::move(o), kErrSocketOpen,
                  "DHCP: no network interface to send the DHCP discover from");
  }
  if (!platform::InterfaceExists(o.interface_name)) {
    return Failed(std::move(o), kErrSocketOpen,
                  "DHCP: there is no network interface " + o.interface_name);
  }
  std::optional<platform::MacAddress> mac = platform::InterfaceMacAddress(o.interface_name);
  if (!mac) {
    return Failed(std::move(o), kErrSocketOpen,
                  "DHCP: network interface " + o.interface_name + " has no Ethernet address");
  }
  o.mac = *mac;

  platform::Socket socket =
      platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
  if (!socket.valid()) {
    LogErrorCode("cannot create socket", platform::LastSocketError().code);
    return Failed(std::move(o), kErrSocketOpen, "DHCP: cannot create socket");
  }
  if (socket.SetReuseAddress(true) != 0) {
    LogErrorCode("\nFailed to set reuse address option", platform::LastSocketError().code);
  }
  if (socket.SetBroadcast(true) != 0) {
    LogErrorCode("\nFailed to set broadcast option", platform::LastSocketError().code);
  }
  // Bound to the device, the limited broadcast leaves through this interface
  // and only this interface's answers come back, however many there are.
  auto refused = [&](const char* what) {
    const platform::SocketError e = platform::LastSocketError();
    LogErrorCode(what, e.code);
    std::string text =
        platform::IsPermissionDenied(e)
            ? DhcpRightsText(platform::CurrentLinkPrivileges(), platform::UnprivilegedPortStart())
            : "DHCP: Failed to bind to DHCP client port: " + platform::SocketErrorText(e);
    return Failed(std::move(o), kErrSocketOpen, std::move(text));
  };
  if (socket.BindToDevice(o.interface_name) != 0) {
    return refused("\nFailed to bind to local port/interface");
  }
  if (socket.Bind(platform::SockAddr::Any(platform::Family::kIPv4, wire::kClientPort)) != 0) {
    return refused("\nFailed to bind to local port/interface");
  }
  o.link = std::make_unique<SocketLink>(std::move(socket));
  return o;
}

}  // namespace ombrel::engine
