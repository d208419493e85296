#pragma once

// Return routability for the UDP services: before a service sends an
// address more than that address sent it, the address proves it receives
// there by echoing a cookie the service sent it. The cookie is a truncated
// HMAC-SHA256, under a secret drawn when the server starts, of the address,
// the port and the time window, so the service keeps no state per client and
// a forged source address never sees the cookie it would need.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "testserver/random_source.h"

namespace ombrel::testserver {

class ReturnCookie {
 public:
  static constexpr size_t kSize = 8;
  using Value = std::array<uint8_t, kSize>;
  // A cookie is taken in the window it was made in and the next one, so it
  // lives between one and two windows.
  static constexpr int64_t kWindowMs = 10000;

  explicit ReturnCookie(RandomSource& random);

  Value Make(std::string_view address, uint16_t port, int64_t now_ms) const;
  // True when `cookie` was made for this address and port in this window or
  // the one before; compared in constant time.
  bool Check(std::span<const uint8_t> cookie, std::string_view address, uint16_t port,
             int64_t now_ms) const;

 private:
  Value Mac(std::string_view address, uint16_t port, int64_t window) const;

  std::array<uint8_t, 32> secret_{};
};

}  // namespace ombrel::testserver
