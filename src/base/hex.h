#pragma once

// Hexadecimal digits as every encoder of the agent writes them (upper case) and
// reads them (either case).
#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel::base {

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// 0-15, or -1 for a byte that is no hexadecimal digit.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two upper-case digits.
inline void AppendHexByte(std::string* out, unsigned char byte) {
  out->push_back(kUpperHexDigits[byte >> 4]);
  out->push_back(kUpperHexDigits[byte & 0xF]);
}

// '%' and two upper-case digits.
inline void AppendPercentByte(std::string* out, unsigned char byte) {
  out->push_back('%');
  AppendHexByte(out, byte);
}

// Two upper-case digits per byte.
inline std::string HexEncode(const void* bytes, size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) AppendHexByte(&out, p[i]);
  return out;
}
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(bytes.data(), bytes.size());
}

}  // namespace ombrel::base
