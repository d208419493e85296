#pragma once

// Network byte order (big-endian) for the fields of addresses and packets,
// whatever the processor's own order.
#include <bit>
#include <cstdint>

namespace ombrel::platform {

constexpr uint32_t ByteSwap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

constexpr uint32_t HostToNet32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) return v;
  return ByteSwap32(v);
}

constexpr uint32_t NetToHost32(uint32_t v) {
  return HostToNet32(v);
}

}  // namespace ombrel::platform
