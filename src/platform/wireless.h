#pragma once

#include <string>

namespace ombrel::platform {

// The kernel's wireless statistics table (/proc/net/wireless). False when the
// system has no such table (no wireless support).
bool ReadWirelessStats(std::string* text);

}  // namespace ombrel::platform
