#pragma once

// The names of IPv4 addresses as the hosts file and the name servers give
// them (reverse look-up). Each look-up is bounded by the time its caller
// gives, which the system's resolver does not offer: a name server that
// never answers costs that time and no more.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace ombrel::platform {

class ReverseNames {
 public:
  virtual ~ReverseNames() = default;
  // The name of `address`, "" when there is none or none came within
  // `timeout_ms`. Blocks; callable from any thread.
  virtual std::string Find(uint32_t address, int timeout_ms) = 0;
};

// The hosts file first (none when `hosts_file` is empty), then a PTR query
// to each name server in turn, sharing the time between them. Names from
// the wire come in their printable form (bytes outside it escaped), so they
// never carry a line break.
std::unique_ptr<ReverseNames> MakeReverseNames(std::vector<SockAddr> name_servers,
                                               std::string hosts_file);
// The system's: /etc/hosts and the name servers of /etc/resolv.conf.
std::unique_ptr<ReverseNames> MakeSystemReverseNames();

// The "nameserver" lines of a resolv.conf text, port 53; at most 3, as the
// system's resolver reads.
std::vector<SockAddr> ParseNameServers(std::string_view resolv_conf);
// The name in the first PTR record of a name server's answer to query `id`,
// printable (bytes other than letters, digits, '-' and '_' as \DDD); "" for
// another query's answer, an error, or a malformed message.
std::string PtrAnswerName(const uint8_t* message, size_t size, uint16_t id);
// The first name the hosts file text gives an IPv4 address, or "".
std::string HostsFileName(std::string_view hosts, uint32_t address);

}  // namespace ombrel::platform
