/*
 * Makes and checks stateless return cookies. Make and Check both turn the clock into a window
 * number and call Mac, which computes an HMAC over the window, the port and the address under a
 * secret the constructor fills once. Check recomputes the MAC for the current window and the
 * previous one, and compares each in constant time.
 */
#include "testserver/return_cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>

namespace ombrel::testserver {

ReturnCookie::ReturnCookie(RandomSource& random) {
  FillRandom(random, secret_);
}

ReturnCookie::Value ReturnCookie::Mac(std::string_view address, uint16_t port,
                                      int64_t window) const {
  // window (8 bytes), port (2), then the address as text: the fixed-size
  // fields first, so no two inputs run together.
  std::string data(10, '\0');
  // Writes the window big-endian, so window 5 gives seven zero bytes followed by 05.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<char>(static_cast<uint64_t>(window) >> (56 - 8 * i));
  data[8] = static_cast<char>(port >> 8);
  data[9] = static_cast<char>(port);
  data.append(address);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  Value out{};
  if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &mac_size) == nullptr ||
      mac_size < kSize) {
    return out;  // all zeros, which Check never accepts
  }
  std::copy_n(mac, kSize, out.begin());
  return out;
}

ReturnCookie::Value ReturnCookie::Make(std::string_view address, uint16_t port,
                                       int64_t now_ms) const {
  // Integer division picks the window: 59999 ms gives window 5, and 60000 ms gives window 6.
  return Mac(address, port, now_ms / kWindowMs);
}

bool ReturnCookie::Check(std::span<const uint8_t> cookie, std::string_view address, uint16_t port,
                         int64_t now_ms) const {
  if (cookie.size() != kSize) return false;
  const Value zero{};
  // Rejects the value Mac returns when HMAC fails, so two failed computations can never match each
  // other.
  if (CRYPTO_memcmp(cookie.data(), zero.data(), kSize) == 0) return false;
  const int64_t window = now_ms / kWindowMs;
  bool ok = false;
  // Both windows are always computed and OR-ed together, so the work done does not show which
  // window matched.
  for (const int64_t w : {window, window - 1}) {
    const Value want = Mac(address, port, w);
    ok |= CRYPTO_memcmp(cookie.data(), want.data(), kSize) == 0;
  }
  return ok;
}

}  // namespace ombrel::testserver
