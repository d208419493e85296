#include "platform/route_info.h"

#include <gtest/gtest.h>

namespace ombrel::platform {
namespace {

// A table as the kernel prints it: words in network order, written as read by
// a little-endian machine.
constexpr const char* kIPv4Table =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "wlan0\t0000000A\t00000000\t0001\t0\t0\t600\t000000FF\t0\t0\t0\n"
    "down0\t0002000A\t00000000\t0000\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "bad line\n";

uint32_t V4(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

TEST(RouteInfo, IPv4PicksLongestPrefixThenLowestMetric) {
  struct Case {
    uint32_t address;
    const char* want;
  };
  const Case cases[] = {
      {V4(192, 168, 1, 7), "eth0"},  // the /24 beats the default routes
      {V4(10, 0, 2, 9), "wlan0"},    // the /8 matches; the /24 route is not up
      {V4(8, 8, 4, 4), "eth0"},      // default route with the lower metric
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto iface = BestIPv4RouteInterface(kIPv4Table, c.address);
    ASSERT_TRUE(iface.has_value());
    EXPECT_EQ(*iface, c.want);
  }
  EXPECT_FALSE(BestIPv4RouteInterface("Iface\n", V4(1, 2, 3, 4)).has_value());
  EXPECT_FALSE(BestIPv4RouteInterface("", V4(1, 2, 3, 4)).has_value());
}

TEST(RouteInfo, DefaultRouteIsTheLowestMetricOfTheZeroRoutes) {
  EXPECT_EQ(DefaultIPv4RouteInterface(kIPv4Table), "eth0");
  // A down default route is no default route; a /0 with a gateway-less host
  // route beside it still counts.
  const char* only_down =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\n"
      "eth1\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n";
  EXPECT_FALSE(DefaultIPv4RouteInterface(only_down).has_value());
  EXPECT_FALSE(DefaultIPv4RouteInterface("").has_value());
}

TEST(RouteInfo, IPv6PicksLongestPrefix) {
  const char* table =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 wlan0\n"
      "20010db8000000000000000000000000 20 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001 eth0\n"
      "20010db8000100000000000000000000 30 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000200 rej0\n";
  const unsigned char in_doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const unsigned char other[16] = {0x26, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(BestIPv6RouteInterface(table, in_doc).value_or(""), "eth0");
  EXPECT_EQ(BestIPv6RouteInterface(table, other).value_or(""), "wlan0");
}

TEST(RouteInfo, LoopbackIsNotANetworkConnection) {
  EXPECT_EQ(RouteConnectionType(SockAddr::Loopback(Family::kIPv4, 80)), "Unknown");
  EXPECT_EQ(RouteConnectionType(SockAddr::Loopback(Family::kIPv6, 80)), "Unknown");
}

}  // namespace
}  // namespace ombrel::platform
