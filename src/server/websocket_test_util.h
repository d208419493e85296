#pragma once

// For tests only: WebSocket frames as a browser sends them.
#include <array>
#include <cstdint>
#include <string>

namespace ombrel::server::testing_support {

// A client frame, always masked. first_byte holds FIN and the opcode.
// length_form picks the length encoding: 7, 16 or 64 bits, or 0 for the
// shortest that fits (a longer form than needed is still valid on the wire).
inline std::string MaskedFrame(int first_byte, const std::string& payload, int length_form = 0,
                               std::array<uint8_t, 4> mask = {0x37, 0xFA, 0x21, 0x3D}) {
  std::string f;
  f.push_back(static_cast<char>(first_byte));
  const uint64_t n = payload.size();
  int form = length_form;
  if (form == 0) form = n <= 125 ? 7 : n <= 0xFFFF ? 16 : 64;
  if (form == 7) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (form == 16) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  for (uint8_t m : mask) f.push_back(static_cast<char>(m));
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(static_cast<uint8_t>(payload[i]) ^ mask[i % 4]));
  return f;
}

// A whole text message in one frame.
inline std::string TextFrame(const std::string& payload) {
  return MaskedFrame(0x81, payload);
}

}  // namespace ombrel::server::testing_support
