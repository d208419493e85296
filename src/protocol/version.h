#pragma once

#include <string_view>

namespace ombrel::protocol {

// The agent's version, as the page, the logs and the update negotiation see it.
inline constexpr int kVersionMajor = 5;
inline constexpr int kVersionMinor = 67;
inline constexpr int kVersionBuild = 56704;
// Major and minor written one after the other.
inline constexpr int kVersionNumber = kVersionMajor * 100 + kVersionMinor;
inline constexpr std::string_view kVersionText = "5.67";

}  // namespace ombrel::protocol
