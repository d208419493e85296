#include "platform/address_class.h"

#include <gtest/gtest.h>

#include "platform/socket.h"

namespace ombrel::platform {
namespace {

using C = AddressClass;

struct Case {
  const char* address;
  AddressClass expected;
};

void ExpectClasses(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto parsed = SockAddr::Parse(c.address, 80);
    ASSERT_TRUE(parsed);
    EXPECT_STREQ(AddressClassName(ClassifyAddress(*parsed)), AddressClassName(c.expected));
  }
}

// Each range with the addresses just inside and just outside both its ends.
TEST(AddressClassTest, IPv4RangesAndTheirEdges) {
  ExpectClasses({
      {"0.0.0.0", C::kUnspecified},
      {"0.0.0.1", C::kThisNetwork},
      {"0.255.255.255", C::kThisNetwork},
      {"1.0.0.0", C::kPublic},
      {"9.255.255.255", C::kPublic},
      {"10.0.0.0", C::kPrivate},
      {"10.255.255.255", C::kPrivate},
      {"11.0.0.0", C::kPublic},
      {"100.63.255.255", C::kPublic},
      {"100.64.0.0", C::kSharedAddressSpace},
      {"100.127.255.255", C::kSharedAddressSpace},
      {"100.128.0.0", C::kPublic},
      {"126.255.255.255", C::kPublic},
      {"127.0.0.0", C::kLoopback},
      {"127.0.0.1", C::kLoopback},
      {"127.255.255.255", C::kLoopback},
      {"128.0.0.0", C::kPublic},
      {"169.253.255.255", C::kPublic},
      {"169.254.0.0", C::kLinkLocal},
      {"169.254.255.255", C::kLinkLocal},
      {"169.255.0.0", C::kPublic},
      {"172.15.255.255", C::kPublic},
      {"172.16.0.0", C::kPrivate},
      {"172.31.255.255", C::kPrivate},
      {"172.32.0.0", C::kPublic},
      {"191.255.255.255", C::kPublic},
      {"192.0.0.0", C::kProtocolAssignment},
      {"192.0.0.255", C::kProtocolAssignment},
      {"192.0.1.0", C::kPublic},
      {"192.0.2.0", C::kDocumentation},
      {"192.0.2.255", C::kDocumentation},
      {"192.0.3.0", C::kPublic},
      {"192.88.98.255", C::kPublic},
      {"192.88.99.0", C::kReserved},
      {"192.88.99.255", C::kReserved},
      {"192.88.100.0", C::kPublic},
      {"192.167.255.255", C::kPublic},
      {"192.168.0.0", C::kPrivate},
      {"192.168.255.255", C::kPrivate},
      {"192.169.0.0", C::kPublic},
      {"198.17.255.255", C::kPublic},
      {"198.18.0.0", C::kBenchmarking},
      {"198.19.255.255", C::kBenchmarking},
      {"198.20.0.0", C::kPublic},
      {"198.51.99.255", C::kPublic},
      {"198.51.100.0", C::kDocumentation},
      {"198.51.100.255", C::kDocumentation},
      {"198.51.101.0", C::kPublic},
      {"203.0.112.255", C::kPublic},
      {"203.0.113.0", C::kDocumentation},
      {"203.0.113.255", C::kDocumentation},
      {"203.0.114.0", C::kPublic},
      {"223.255.255.255", C::kPublic},
      {"224.0.0.0", C::kMulticast},
      {"239.255.255.255", C::kMulticast},
      {"240.0.0.0", C::kReserved},
      {"255.255.255.254", C::kReserved},
      {"255.255.255.255", C::kBroadcast},
      {"8.8.8.8", C::kPublic},
  });
}

TEST(AddressClassTest, IPv6RangesAndTheirEdges) {
  ExpectClasses({
      {"::", C::kUnspecified},
      {"::1", C::kLoopback},
      {"::2", C::kReserved},
      // The deprecated IPv4-compatible form is not the mapped one.
      {"::8.8.8.8", C::kReserved},
      {"100::", C::kReserved},
      {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", C::kReserved},
      {"2000::", C::kPublic},
      {"2001::", C::kProtocolAssignment},
      {"2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", C::kProtocolAssignment},
      {"2001:200::", C::kPublic},
      {"2001:2::", C::kBenchmarking},
      {"2001:2:0:ffff:ffff:ffff:ffff:ffff", C::kBenchmarking},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", C::kPublic},
      {"2001:db8::", C::kDocumentation},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", C::kDocumentation},
      {"2001:db9::", C::kPublic},
      {"2606:4700::1111", C::kPublic},
      {"3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", C::kPublic},
      {"3fff::", C::kDocumentation},
      {"3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", C::kDocumentation},
      {"3fff:1000::", C::kPublic},
      {"4000::", C::kReserved},
      {"5f00::1", C::kReserved},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", C::kReserved},
      {"fc00::", C::kUniqueLocal},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", C::kUniqueLocal},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", C::kReserved},
      {"fe80::", C::kLinkLocal},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", C::kLinkLocal},
      {"fec0::", C::kSiteLocal},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", C::kSiteLocal},
      {"ff00::", C::kMulticast},
      {"ff02::1", C::kMulticast},
  });
}

// Forms whose packets end at an IPv4 address take that address's class: a
// page must not reach the user's router as ::ffff:192.168.1.1.
TEST(AddressClassTest, EmbeddedIPv4TakesTheClassOfTheEmbeddedAddress) {
  ExpectClasses({
      {"::ffff:8.8.8.8", C::kPublic},
      {"::ffff:127.0.0.1", C::kLoopback},
      {"::ffff:192.168.1.1", C::kPrivate},
      {"::ffff:0.0.0.0", C::kUnspecified},
      {"::ffff:255.255.255.255", C::kBroadcast},
      {"::fffe:127.0.0.1", C::kReserved},
      {"64:ff9b::8.8.8.8", C::kPublic},
      {"64:ff9b::10.1.2.3", C::kPrivate},
      {"64:ff9b::169.254.169.254", C::kLinkLocal},
      {"64:ff9b::100.64.0.1", C::kSharedAddressSpace},
      // Outside the /96: not the well-known prefix any more.
      {"64:ff9b:0:0:0:1:a01:203", C::kReserved},
      {"2002:808:808::1", C::kPublic},
      {"2002:c0a8:101::1", C::kPrivate},
      {"2002:7f00:1::", C::kLoopback},
  });
}

// The local-use NAT64 prefix: its length is the network's choice, so each
// place an IPv4 address may sit in it is read, and any one that is not
// public decides.
TEST(AddressClassTest, LocalNat64IsPublicOnlyWhenEveryReadingIs) {
  ExpectClasses({
      // 8.8.8.8 after a /96 inside the /48, zeros elsewhere: read as a /48
      // it is 0.0.0.0, which is not public.
      {"64:ff9b:1::808:808", C::kUnspecified},
      // Public in every reading.
      {"64:ff9b:1:808:808:8:808:808", C::kPublic},
      // A private address at the /48 position, public ones elsewhere.
      {"64:ff9b:1:a00:8:8:808:808", C::kPrivate},
      // A loopback address at the /96 position only.
      {"64:ff9b:1:808:808:8:7f00:1", C::kLoopback},
  });
}

}  // namespace
}  // namespace ombrel::platform
