#include "testserver/route_service.h"

#include <gtest/gtest.h>

#include "protocol/route_wire.h"

namespace ombrel::testserver {
namespace {

TEST(RouteRanges, ParsedFromTheOperatorsTable) {
  const std::vector<RouteRange> ranges = ParseRouteRanges(
      "10.0.0.0,10.255.255.255,Big Net,Paris;France\n"
      "10.1.0.0, 10.1.255.255 ,\"Small Net\",Lyon;France\r\n"
      "not,an,address\n"
      "10.9.0.0,10.8.0.0,Backwards,x\n"
      "192.0.2.0,192.0.2.255,Owner only\n"
      "\n");
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[1].owner, "Small Net");
  EXPECT_EQ(ranges[1].location, "Lyon;France");
  EXPECT_EQ(ranges[2].location, "");
  struct Case {
    const char* address;
    const char* owner;
  };
  const Case cases[] = {{"10.1.2.3", "Small Net"},  // the narrowest range wins
                        {"10.2.0.1", "Big Net"},     {"10.255.255.255", "Big Net"},
                        {"192.0.2.7", "Owner only"}, {"11.0.0.0", nullptr},
                        {"0.0.0.0", nullptr}};
  for (const Case& c : cases) {
    const RouteRange* r = FindRouteRange(ranges, protocol::route::ParseDotted(c.address).value());
    if (c.owner == nullptr) {
      EXPECT_EQ(r, nullptr) << c.address;
    } else {
      ASSERT_NE(r, nullptr) << c.address;
      EXPECT_EQ(r->owner, c.owner) << c.address;
    }
  }
}

TEST(RouteRanges, TableSizeIsBounded) {
  std::string csv;
  for (size_t i = 0; i < kMaxRouteRanges + 10; ++i) csv += "1.1.1.1,1.1.1.2,o,l\n";
  EXPECT_EQ(ParseRouteRanges(csv).size(), kMaxRouteRanges);
}

}  // namespace
}  // namespace ombrel::testserver
