#pragma once

#include <string_view>

namespace ombrel::shell {

// The 250 x 50 PNG logo the window shows, built into the program.
std::string_view LogoPng();

}  // namespace ombrel::shell
