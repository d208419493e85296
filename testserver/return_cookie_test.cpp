/*
 * Checks that a cookie is accepted only for the address and port it was made for, and only in the
 * window it was made in and the next one. Each case in the table changes one input from the
 * accepted case. A second test shows that a cookie made under one secret fails under another.
 */
#include "testserver/return_cookie.h"

#include <gtest/gtest.h>

#include <string>

#include "testserver/random_source_test_util.h"

namespace ombrel::testserver {
namespace {

TEST(ReturnCookieTest, TakenOnlyFromTheAddressAndPortItWasMadeForWhileFresh) {
  testing_support::CountingRandom random;
  const ReturnCookie cookies(random);
  // With a 10000 ms window this is 59999, in window 5. Adding 10000 gives 69999 in window 6, which
  // is accepted. Adding 10001 gives 70000 in window 7, which is refused. Subtracting 20000 gives
  // 39999 in window 3, which is also refused.
  const int64_t made_ms = 5 * ReturnCookie::kWindowMs + 9999;  // the end of a window
  const ReturnCookie::Value cookie = cookies.Make("192.0.2.7", 40000, made_ms);
  ReturnCookie::Value forged = cookie;
  forged[3] ^= 0x01;
  const struct {
    const char* what;
    ReturnCookie::Value value;
    const char* address;
    uint16_t port;
    int64_t now_ms;
    bool taken;
  } cases[] = {
      {"as made", cookie, "192.0.2.7", 40000, made_ms, true},
      {"through the next window", cookie, "192.0.2.7", 40000, made_ms + ReturnCookie::kWindowMs,
       true},
      {"expired", cookie, "192.0.2.7", 40000, made_ms + ReturnCookie::kWindowMs + 1, false},
      {"from before it was made", cookie, "192.0.2.7", 40000, made_ms - 2 * ReturnCookie::kWindowMs,
       false},
      {"another address", cookie, "192.0.2.8", 40000, made_ms, false},
      {"another port", cookie, "192.0.2.7", 40001, made_ms, false},
      {"one bit changed", forged, "192.0.2.7", 40000, made_ms, false},
      {"all zeros", ReturnCookie::Value{}, "192.0.2.7", 40000, made_ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cookies.Check(c.value, c.address, c.port, c.now_ms), c.taken);
  }
  // A seven-byte prefix of a good cookie fails the size test before any MAC is computed.
  EXPECT_FALSE(cookies.Check(std::span(cookie).first(7), "192.0.2.7", 40000, made_ms));
}

TEST(ReturnCookieTest, AnotherServersSecretMakesAnotherCookie) {
  testing_support::CountingRandom first(0);
  testing_support::CountingRandom second(100);
  const ReturnCookie a(first);
  const ReturnCookie b(second);
  const auto cookie = a.Make("192.0.2.7", 40000, 0);
  EXPECT_TRUE(a.Check(cookie, "192.0.2.7", 40000, 0));
  // The same address, port and time pass under the secret that made the cookie and fail under the
  // other secret.
  EXPECT_FALSE(b.Check(cookie, "192.0.2.7", 40000, 0));
}

}  // namespace
}  // namespace ombrel::testserver
