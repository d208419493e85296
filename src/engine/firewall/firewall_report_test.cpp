// The blocked-port list and the body of a group's report, from filled groups.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/firewall/firewall_engine.h"
#include "engine/firewall/firewall_handle.h"

namespace ombrel::engine {
namespace {

// A group of ports first..last with `probes` slots each; `answered` lists
// "port:slot=ms" answers, every other slot stays -1.
FirewallPortGroup Group(int first, int last, int probes,
                        const std::vector<std::vector<int>>& answered) {
  FirewallPortGroup g;
  g.first_port = first;
  g.last_port = last;
  g.probes = probes;
  g.times.assign(static_cast<size_t>(last - first + 1) * probes, -1);
  for (const auto& a : answered) g.slots(a[0])[a[1]] = a[2];
  return g;
}

TEST(BlockedPortList, WritesRunsOfBlockedPorts) {
  const struct {
    const char* name;
    FirewallPortGroup group;
    const char* list;
  } cases[] = {
      {"runs and singles", Group(5, 9, 1, {{8, 0, 3}}), "5:7,9,"},
      {"nothing blocked", Group(80, 81, 1, {{80, 0, 1}, {81, 0, 1}}), ""},
      // One answered probe of several keeps the port off the list.
      {"second probe through", Group(80, 80, 2, {{80, 1, 4}}), ""},
      {"all blocked", Group(1, 3, 2, {}), "1:3,"},
      // Port 0 is never tested, so never blocked.
      {"port 0 skipped", Group(0, 2, 1, {{2, 0, 1}}), "1,"},
      {"top port", Group(65534, 65535, 1, {{65534, 0, 1}}), "65535,"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildBlockedPortList(c.group), c.list) << c.name;
}

TEST(BlockedPortList, StopsAfterAHundredRuns) {
  // Every other port blocked: 150 single-port runs.
  std::vector<std::vector<int>> answered;
  for (int port = 2; port <= 300; port += 2) answered.push_back({port, 0, 1});
  const std::string list = BuildBlockedPortList(Group(1, 300, 1, answered));
  EXPECT_EQ(std::count(list.begin(), list.end(), ','), 101);
  EXPECT_EQ(list.substr(list.size() - 5), ",201,");
}

struct HandleOwner {
  HandleOwner() { EXPECT_EQ(CreateFirewallTest(&h, "fw.example:8080", nullptr, 0), 0); }
  ~HandleOwner() { DestroyFirewallTest(h); }
  FirewallTestHandle* h = nullptr;
};

TEST(FirewallReport, CarriesTheGroupsFiguresTimesAndBlockedList) {
  HandleOwner owner;
  FirewallTestHandle* h = owner.h;
  SetFirewallReportKey(h, "key1");
  SetFirewallTestSpecId(h, -12);
  SetFirewallGroupId(h, 44);
  h->open_ports = 3;
  h->blocked_ports = 5;
  FirewallPortGroup g = Group(5, 7, 2, {{5, 0, 10}, {5, 1, 11}, {7, 1, 4}});
  g.open = 2;
  g.blocked = 1;
  g.blocked_list = BuildBlockedPortList(g);
  const std::string body = FirewallReportBodyText(h, g, false);
  EXPECT_EQ(body.rfind("plugin=firewall&", 0), 0u) << body;
  for (const char* part :
       {"&testto=fw.example&", "&testspecid=-12&", "&sid=key1", "&testid=44",
        // (10 + 11 + 4) / 3 = 8.33
        "&firewall.avgresponse=8.3&firewall.maxresponse=11&firewall.minresponse=4"
        "&firewall.ports=5-7&firewall.tpopen=3&firewall.tpblock=5&firewall.popen=2"
        "&firewall.pblock=1&firewall.protocol=tcp&firewall.pblocklist=6,"
        "&detail.times=p=5T,10,11,p=6T,-1,-1,p=7T,-1,4&detail.pblock="}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  }

  // A group without answers has no response figures; a single port is named
  // alone; a failed test shows -1 for the totals.
  FirewallPortGroup quiet = Group(53, 53, 1, {});
  quiet.protocol = kFirewallUdp;
  quiet.target = "other.example";
  const std::string failed = FirewallReportBodyText(h, quiet, true);
  EXPECT_EQ(failed.find("avgresponse"), std::string::npos);
  EXPECT_NE(failed.find("&testto=other.example&"), std::string::npos);
  EXPECT_NE(failed.find("&firewall.ports=53&firewall.tpopen=-1&firewall.tpblock=-1"),
            std::string::npos);
  EXPECT_NE(failed.find("&detail.times=p=53U,-1"), std::string::npos);
}

TEST(FirewallReport, CutsALongBlockedListIntoPieces) {
  HandleOwner owner;
  std::vector<std::vector<int>> answered;
  for (int port = 1001; port <= 1100; port += 2) answered.push_back({port, 0, 1});
  FirewallPortGroup g = Group(1000, 1100, 1, answered);
  g.blocked_list = BuildBlockedPortList(g);
  ASSERT_GT(g.blocked_list.size(), 64u);
  const std::string body = FirewallReportBodyText(owner.h, g, false);
  const size_t at = body.find("&firewall.pblocklist=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(body.substr(at + 21, g.blocked_list.size()), g.blocked_list);
}

}  // namespace
}  // namespace ombrel::engine
