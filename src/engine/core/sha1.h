#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ombrel::engine {

// SHA-1 (FIPS 180) of the bytes.
std::array<uint8_t, 20> Sha1(const void* data, size_t length);
inline std::array<uint8_t, 20> Sha1(std::string_view text) {
  return Sha1(text.data(), text.size());
}

}  // namespace ombrel::engine
