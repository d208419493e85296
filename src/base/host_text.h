#pragma once

// Whether a text a page or a server gave can name a host. Such a text goes
// into request lines, Host headers, reports and log lines; one that cannot
// name a host is refused before it gets there.

#include <string_view>

namespace ombrel::base {

// A DNS name or IPv4 address (letters, digits, '-', '.', '_', at most 253
// characters), or an IPv6 address in brackets.
bool IsHostName(std::string_view text);

// IsHostName, optionally followed by ':' and a port 1-65535.
bool IsHostAndPort(std::string_view text);

}  // namespace ombrel::base
