// The firewall handle's calls: groups, the getters' rules in each state, and
// the refusals that keep a handle bounded.

#include "engine/firewall/firewall_engine.h"

#include <gtest/gtest.h>

#include "engine/core/handle.h"
#include "engine/firewall/firewall_handle.h"
#include "engine/speed/log_capture_test_util.h"

namespace ombrel::engine {
namespace {

struct Owned {
  Owned() { EXPECT_EQ(CreateFirewallTest(&h, "127.0.0.1:1", nullptr, 0), 0); }
  ~Owned() {
    if (h != nullptr) DestroyFirewallTest(h);
  }
  FirewallTestHandle* h = nullptr;
};

TEST(FirewallHandle, GroupsArePutInOrderAndBounded) {
  const struct {
    int first, last, probes, timeout;
    int rc;
    int want_first, want_last, want_timeout;
  } cases[] = {
      {90, 80, 1, 0, 0, 80, 90, 2000},
      {443, 0, 3, 500, 0, 443, 443, 500},
      {0, 2, 1, -5, 0, 0, 2, 2000},
      {1, 65535, 1, 0, 0, 1, 65535, 2000},
      {1, 1, 0, 0, kErrInvalidParameter, 0, 0, 0},
      {1, 1, 65, 0, kErrInvalidParameter, 0, 0, 0},
      {1, 65536, 1, 0, kErrInvalidParameter, 0, 0, 0},
      {-1, 5, 1, 0, kErrInvalidParameter, 0, 0, 0},
      {1, 1, 1, 600001, kErrInvalidParameter, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Owned o;
    EXPECT_EQ(
        AddFirewallPortGroupEx(o.h, kFirewallTcp, c.first, c.last, c.probes, c.timeout, 0, nullptr),
        c.rc)
        << c.first << "-" << c.last;
    if (c.rc != 0) {
      EXPECT_TRUE(o.h->groups.empty());
      continue;
    }
    ASSERT_EQ(o.h->groups.size(), 1u);
    EXPECT_EQ(o.h->groups[0]->first_port, c.want_first);
    EXPECT_EQ(o.h->groups[0]->last_port, c.want_last);
    EXPECT_EQ(o.h->groups[0]->timeout_ms, c.want_timeout);
  }
}

TEST(FirewallHandle, AHandleHoldsABoundedNumberOfProbes) {
  Owned o;
  // 65535 ports x 15 probes is within the bound; the next group is not.
  EXPECT_EQ(AddFirewallPortGroup(o.h, kFirewallTcp, 1, 65535, 15), 0);
  EXPECT_EQ(AddFirewallPortGroup(o.h, kFirewallUdp, 1, 65535, 1), kErrInvalidParameter);
  EXPECT_EQ(o.h->groups.size(), 1u);
}

TEST(FirewallHandle, PayloadDefaultsAndTextsAreBounded) {
  Owned o;
  ASSERT_EQ(AddFirewallPortGroupFull(o.h, kFirewallUdp, 53, 0, 1, 0, 1, nullptr, "", "pong"), 0);
  EXPECT_EQ(o.h->groups[0]->payload, "test");
  EXPECT_TRUE(o.h->groups[0]->timeout_check);
  EXPECT_EQ(o.h->groups[0]->expected_reply, "pong");
  const std::string huge(kMaxFirewallTextLength + 1, 'x');
  EXPECT_EQ(
      AddFirewallPortGroupFull(o.h, kFirewallUdp, 53, 0, 1, 0, 0, nullptr, huge.c_str(), nullptr),
      kErrInvalidParameter);
}

TEST(FirewallHandle, BadHandlesAreRefused) {
  int value = 5;
  EXPECT_EQ(GetFirewallTestState(nullptr, &value), kErrInvalidHandle);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(AddFirewallPortGroup(nullptr, 0, 1, 1, 1), kErrInvalidHandle);
  EXPECT_EQ(StartFirewallTest(nullptr, 0), kErrInvalidHandle);
  EXPECT_EQ(GetFirewallPortResult(nullptr, 1, 0, &value), kErrInvalidHandle);
  EXPECT_EQ(DestroyFirewallTest(nullptr), kErrInvalidHandle);
  EXPECT_EQ(CreateFirewallTest(nullptr, "x", nullptr, 0), kErrInvalidParameter);
}

TEST(FirewallHandle, GettersFollowTheState) {
  ScopedLogCapture log;
  Owned o;
  ASSERT_EQ(AddFirewallPortGroup(o.h, kFirewallTcp, 80, 81, 1), 0);
  int value = 0;
  EXPECT_EQ(GetFirewallPortResult(o.h, 80, kFirewallTcp, &value), kErrTestBusy);
  EXPECT_EQ(GetFirewallOpenCount(o.h, &value), 0);
  EXPECT_EQ(GetFirewallGroupReportId(o.h, 1, &value), kErrInvalidParameter);

  // Complete, with port 80 answered.
  FirewallTestHandle* h = o.h;
  h->groups[0]->times = {7, -1};
  h->HasResults = 1;
  StoreState(h->State, kStateComplete);
  const struct {
    int port, protocol, result;
  } cases[] = {{80, kFirewallTcp, 1},  {81, kFirewallTcp, 0}, {82, kFirewallTcp, -1},
               {80, kFirewallUdp, -1}, {0, kFirewallTcp, -1}, {65536, kFirewallTcp, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetFirewallPortResult(h, c.port, c.protocol, &value), 0);
    EXPECT_EQ(value, c.result) << c.port << "/" << c.protocol;
  }
  EXPECT_EQ(GetFirewallGroupReportId(h, 0, &value), 0);
  // Groups and header values are fixed once the test ran.
  EXPECT_EQ(AddFirewallPortGroup(h, kFirewallTcp, 1, 1, 1), kErrTestBusy);
  EXPECT_EQ(StartFirewallTest(h, 1), kErrTestBusy);

  StoreState(h->State, kStateTerminated);
  h->HasResults = 0;
  EXPECT_EQ(GetFirewallPortResult(h, 80, kFirewallTcp, &value), kErrNoData);
}

TEST(FirewallHandle, AnUnreachableServerFailsTheTest) {
  ScopedLogCapture log;
  Owned o;
  ASSERT_EQ(AddFirewallPortGroup(o.h, kFirewallTcp, 80, 0, 1), 0);
  ASSERT_EQ(StartFirewallTest(o.h, 1), 0);
  int state = 0;
  GetFirewallTestState(o.h, &state);
  EXPECT_EQ(state, kStateFailed);
  int value = 0;
  EXPECT_EQ(GetFirewallOpenCount(o.h, &value), kErrServerUnreachable);
  EXPECT_EQ(GetFirewallPortResult(o.h, 80, kFirewallTcp, &value), kErrServerUnreachable);
}

}  // namespace
}  // namespace ombrel::engine
