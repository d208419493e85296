#pragma once

// The DHCP engine's way onto the local link: the client port of one
// interface, from which DISCOVERs are broadcast and on which the answers
// arrive. The agent reaches it through ombrel-dhcp-helper, which holds the
// rights to the port; a program without the helper (root runs, the lab's
// command-line test) opens the port itself. The engine's exchange only sends
// and receives through this; unit tests put a scripted link in its place.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

// What the link is for: a helper builds the DISCOVER itself from these.
struct DhcpLinkRequest {
  std::string interface_name;  // empty: the interface of the default route
  uint32_t xid = 0;
  std::vector<int32_t> codes;  // of the parameter request list
};

struct DhcpLinkOpening {
  std::unique_ptr<DhcpLink> link;  // null on failure
  int error = 0;                   // engine error of a failure
  std::string failure_text;        // why, for the log and the page
  std::string interface_name;
  platform::MacAddress mac{};
};

using DhcpLinkOpener = std::function<DhcpLinkOpening(const DhcpLinkRequest& request)>;

// The client port opened by this process.
DhcpLinkOpening OpenDhcpLink(const DhcpLinkRequest& request);
// The client port of a helper program started for this one test.
DhcpLinkOpening OpenDhcpHelperLink(const std::string& program, const DhcpLinkRequest& request);
// Through the helper when one was set with SetDhcpHelperProgram, else by
// this process.
DhcpLinkOpening OpenDefaultDhcpLink(const DhcpLinkRequest& request);

}  // namespace ombrel::engine
