#pragma once

// Local network interfaces as a client that talks to its own link needs them:
// their hardware addresses, which one to use when none is named, and whether
// the process holds the rights to use the link's low ports and devices.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::platform {

using MacAddress = std::array<uint8_t, 6>;

// A name the system could give an interface: 1 to 15 characters, none of
// them '/', white space or ':' (which would reach outside the interface
// folder or name an alias), and not "." or "..".
bool ValidInterfaceName(std::string_view name);

// "02:11:22:33:44:55" (either case); nullopt for anything else, and for the
// all-zero address, which no Ethernet interface carries.
std::optional<MacAddress> ParseMacAddress(std::string_view text);
std::string FormatMacAddress(const MacAddress& mac);

// The interface's own hardware address; nullopt when the name is not valid,
// the interface does not exist or has no Ethernet address.
std::optional<MacAddress> InterfaceMacAddress(std::string_view name);

// True when the interface exists.
bool InterfaceExists(std::string_view name);

// The interface a broadcast to the local link goes out of: the one of the
// default route, else the first (by name) Ethernet interface that is up and
// can broadcast. nullopt when there is none.
std::optional<std::string> LinkInterface();

// The rights a client on the DHCP port needs (effective capabilities; root
// holds both unless they were dropped).
struct LinkPrivileges {
  bool bind_service = false;  // bind a port below 1024
  bool net_raw = false;       // bind a socket to a device
};
LinkPrivileges CurrentLinkPrivileges();
// The same from the "CapEff:" line of a process status text.
LinkPrivileges ParseLinkPrivileges(std::string_view status_text);
// The lowest port a process may bind without CAP_NET_BIND_SERVICE (1024
// when the system does not say).
int UnprivilegedPortStart();

}  // namespace ombrel::platform
