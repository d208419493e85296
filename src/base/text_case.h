#pragma once

// Letter-case-insensitive comparisons (ASCII) for protocol keywords, header
// names and keys. Header-only: the agent, the engine and the reference test
// server all read the same words the same way.
#include <cctype>
#include <string_view>

namespace ombrel::base {

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace ombrel::base
