#include "platform/network_interface.h"

#include <gtest/gtest.h>

namespace ombrel::platform {
namespace {

TEST(NetworkInterface, InterfaceNames) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"eth0", true},
      {"veth-dhcp.c", true},
      {"abcdefghijklmno", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../../etc", false},
      {"eth0:1", false},
      {"eth 0", false},
      {"abcdefghijklmnop", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidInterfaceName(c.name), c.valid) << c.name;
}

TEST(NetworkInterface, MacAddresses) {
  const std::optional<MacAddress> mac = ParseMacAddress("02:aB:00:10:fe:5F");
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, (MacAddress{0x02, 0xAB, 0x00, 0x10, 0xFE, 0x5F}));
  EXPECT_EQ(FormatMacAddress(*mac), "02:ab:00:10:fe:5f");
  for (const char* bad : {"", "00:00:00:00:00:00", "02:ab:00:10:fe", "02:ab:00:10:fe:5f:00",
                          "02-ab-00-10-fe-5f", "0g:ab:00:10:fe:5f"}) {
    EXPECT_FALSE(ParseMacAddress(bad)) << bad;
  }
}

TEST(NetworkInterface, LoopbackHasNoEthernetAddress) {
  EXPECT_TRUE(InterfaceExists("lo"));
  EXPECT_FALSE(InterfaceMacAddress("lo"));
  EXPECT_FALSE(InterfaceExists("no-such-if0"));
  EXPECT_FALSE(InterfaceMacAddress("../lo"));
}

TEST(NetworkInterface, PrivilegesFromTheEffectiveCapabilities) {
  struct Case {
    const char* status;
    bool bind_service;
    bool net_raw;
  };
  const Case cases[] = {
      {"Name:\tx\nCapInh:\t0000000000000000\nCapEff:\t000001ffffffffff\n", true, true},
      {"CapPrm:\t0000000000002400\nCapEff:\t0000000000000000\n", false, false},
      {"CapEff:\t0000000000000400\n", true, false},
      {"CapEff:\t0000000000002000\n", false, true},
      {"no capabilities line", false, false},
  };
  for (const Case& c : cases) {
    const LinkPrivileges p = ParseLinkPrivileges(c.status);
    EXPECT_EQ(p.bind_service, c.bind_service) << c.status;
    EXPECT_EQ(p.net_raw, c.net_raw) << c.status;
  }
}

}  // namespace
}  // namespace ombrel::platform
