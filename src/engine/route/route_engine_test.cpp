/*
 * Runs the route engine through its public calls against a scripted network and a fake clock, then
 * checks hop lists, statistics, look-ups, the server stream, the report and the failure paths.
 * RouteTraceTest installs a prober factory that builds ScriptedProber over the fixture's FakeNet,
 * so each test fills net_ before calling Run. Send queues each answer with its arrival time, and
 * Receive hands answers out in arrival order while moving the clock forward. RouteDataTest skips
 * probing and fills hops by hand under the hop lock. RouteFromServer runs a real loopback HTTP
 * server that plays several kinds of trace server.
 */
#include "engine/route/route_engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "engine/core/engine_clock.h"
#include "engine/core/http_client.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/target_policy_test_util.h"
#include "engine/route/route_handle.h"
#include "engine/speed/log_capture_test_util.h"
#include "platform/clock.h"

namespace ombrel::engine {
namespace {

namespace route = protocol::route;
using platform::IcmpMessage;
using platform::IcmpMode;

constexpr uint32_t kDest = 0x0A000009;  // 10.0.0.9
// The identifier the prober reports, which is also stamped into every answer except the
// destination's reply when reply_id is changed.
constexpr uint16_t kId = 0x4242;

// A chain of routers as the prober sees it: the router at TTL t answers with
// time exceeded after rtt[t] ms, the destination sits at dest_ttl (0: never
// answers). Pings can be dropped per hop, late, or quote another TOS.
struct FakeNet {
  // Every TTL at or above this one gets the destination's answer, as on a real path, so probing
  // past it repeats the destination.
  int dest_ttl = 3;
  std::map<int, uint32_t> router;  // TTL -> address; missing: silent
  std::map<int, int> rtt;          // TTL -> ms (default 2)
  std::map<int, int> drop_every;   // TTL -> drop every n-th ping
  std::map<int, uint8_t> tos;      // TTL -> quoted TOS
  int unreachable_ttl = 0;         // router answering "unreachable" instead
  IcmpMode mode = IcmpMode::kRaw;
  // The identifier in the destination's echo reply; any value other than kId looks like a reply
  // meant for another program.
  uint16_t reply_id = kId;
  // Counts every request, dropped ones included, so tests can tell which TTLs were probed at all.
  std::map<int, int> sent;  // TTL -> echo requests sent
};

// Decides in Send whether and how each probe is answered and queues that answer with its arrival
// time; Receive then delivers answers in arrival order rather than send order.
class ScriptedProber final : public RouteProber {
 public:
  ScriptedProber(FakeNet* net, platform::FakeClock* clock) : net_(net), clock_(clock) {}
  IcmpMode mode() const override { return net_->mode; }
  uint16_t identifier() const override { return kId; }
  // Only records the TTL for the following Sends and never fails.
  int SetTtl(int ttl, int*) override {
    ttl_ = ttl;
    return 0;
  }
  void Send(uint32_t destination, uint16_t sequence) override {
    EXPECT_EQ(destination, kDest);
    // The count starts at 1, so with drop_every 4 the 4th, 8th and later requests at that TTL are
    // lost.
    const int n = ++net_->sent[ttl_];
    if (net_->drop_every.count(ttl_) && n % net_->drop_every[ttl_] == 0) return;
    const bool at_dest = net_->dest_ttl != 0 && ttl_ >= net_->dest_ttl;
    const bool unreachable = net_->unreachable_ttl != 0 && ttl_ >= net_->unreachable_ttl;
    // A TTL below the destination that has no router and is not unreachable stays silent.
    if (!at_dest && !unreachable && !net_->router.count(ttl_)) return;
    // Picks whose delay and address answer: with dest_ttl 3, a probe at TTL 5 is answered as TTL
    // 3, and with unreachable_ttl 2 every TTL from 2 up answers as TTL 2.
    const int hop = at_dest ? net_->dest_ttl : unreachable ? net_->unreachable_ttl : ttl_;
    Pending p;
    p.at = clock_->NowMs() + (net_->rtt.count(hop) ? net_->rtt[hop] : 2);
    std::vector<uint8_t> echo(route::kEchoSize);
    // The echo carries the engine's sequence number so the engine can match each answer to its
    // ping.
    route::BuildEchoRequest(echo.data(), at_dest ? net_->reply_id : kId, sequence, 0);
    IcmpMessage& m = p.message;
    m.from = at_dest ? kDest : net_->router[hop];
    std::vector<uint8_t> bytes;
    // Raw-mode messages start with an IP header, as a raw socket delivers them; datagram messages
    // carry none.
    if (net_->mode == IcmpMode::kRaw) {
      bytes = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      m.has_ip_header = true;
    }
    if (at_dest) {
      echo[0] = route::kIcmpEchoReply;
      bytes.insert(bytes.end(), echo.begin(), echo.end());
    } else if (net_->mode == IcmpMode::kDatagram) {
      m.from_error_queue = true;
      m.error_type = unreachable ? 3 : 11;
      bytes = echo;
    } else {
      const uint8_t type = unreachable ? 3 : 11;
      const uint8_t quoted_tos = net_->tos.count(hop) ? net_->tos[hop] : 0;
      const std::vector<uint8_t> head = {type, 0, 0, 0, 0, 0, 0, 0, 0x45, quoted_tos, 0, 0, 0, 0,
                                         0,    0, 1, 1, 0, 0, 0, 0, 0,    0,          0, 0, 0, 0};
      bytes.insert(bytes.end(), head.begin(), head.end());
      bytes.insert(bytes.end(), echo.begin(), echo.begin() + 8);
    }
    std::copy(bytes.begin(), bytes.end(), m.bytes.begin());
    m.length = bytes.size();
    queue_.push_back(p);
  }
  // Looks through the whole queue for the earliest message due by now plus timeout; when there is
  // none, the clock jumps to the end of the timeout, as a real wait would.
  int Receive(int timeout_ms, IcmpMessage* out) override {
    const int64_t until = clock_->NowMs() + timeout_ms;
    auto best = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->at <= until && (best == queue_.end() || it->at < best->at)) best = it;
    }
    if (best == queue_.end()) {
      clock_->Set(until);
      return 0;
    }
    // The clock only moves forward, so a message that was already due does not rewind it.
    if (best->at > clock_->NowMs()) clock_->Set(best->at);
    *out = best->message;
    queue_.erase(best);
    return 1;
  }

 private:
  struct Pending {
    int64_t at = 0;
    IcmpMessage message;
  };
  FakeNet* net_;
  platform::FakeClock* clock_;
  int ttl_ = 0;
  std::deque<Pending> queue_;
};

class RouteTraceTest : public ::testing::Test {
 protected:
  // Hooks the fake clock and a prober factory into the engine; TearDown undoes both, so a test
  // that fails midway leaves no hook behind.
  void SetUp() override {
    SetEngineClock(&clock_);
    SetRouteProberFactoryForTest([this](int*, IcmpMode* mode) {
      *mode = net_.mode;
      return std::make_unique<ScriptedProber>(&net_, &clock_);
    });
  }
  void TearDown() override {
    if (h_ != nullptr) DestroyRouteTest(h_);
    SetRouteProberFactoryForTest(nullptr);
    SetEngineClock(nullptr);
  }
  // The arguments follow CreateRouteTest's order: pings per hop, ping time-out, node time-out,
  // null hops.
  void Run(int pings = 4, int ping_timeout = 1000, int node_timeout = 2000, int null_hops = 4) {
    ASSERT_EQ(CreateRouteTest(&h_, "sid", "10.0.0.9", "", pings, ping_timeout, node_timeout,
                              null_hops, 0),
              0);
    // The tests read final states right after this call returns.
    ASSERT_EQ(StartRouteTest(h_, 1), 0);
  }
  int State() {
    int s = 0;
    GetRouteTestState(h_, &s);
    return s;
  }
  // Returns hop numbers in list order, for example {1, 2, 999, 1000} for a trace that never
  // reached its target.
  std::vector<int> HopNumbers() {
    int count = 0;
    GetRouteHopCount(h_, &count);
    std::vector<int> out;
    for (int i = 0; i < count; ++i) {
      int n = 0;
      GetRouteHopNumber(h_, i, &n);
      out.push_back(n);
    }
    return out;
  }

  platform::FakeClock clock_;
  FakeNet net_;
  RouteTestHandle* h_ = nullptr;
};

TEST_F(RouteTraceTest, DestinationAnsweringEndsTheTraceThere) {
  net_.router = {{1, 0x0A000101}, {2, 0x0A000201}};
  net_.rtt = {{1, 1}, {2, 3}, {3, 5}};
  Run();
  EXPECT_EQ(State(), kStateComplete);
  EXPECT_EQ(HopNumbers(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(h_->end_ms, 5);
  EXPECT_EQ(h_->max_ms, 5);
  EXPECT_TRUE(h_->hop_list[2].flags & kHopDestination);
  // Later TTLs stopped being probed once the destination answered.
  for (const auto& [ttl, n] : net_.sent) {
    EXPECT_LE(ttl, 3) << n;
  }
  int avg = 0, loss = -1;
  GetRouteHopAvgMs(h_, 1, &avg);
  GetRouteHopLoss(h_, 1, &loss);
  EXPECT_EQ(avg, 3);
  EXPECT_EQ(loss, 0);
  char address[20];
  int length = sizeof address;
  ASSERT_EQ(GetRoutePingAddress(h_, 1, 0, address, &length), 0);
  EXPECT_STREQ(address, "10.0.2.1");
  EXPECT_EQ(length, 9);
  const char* mode = nullptr;
  GetRouteIcmpMode(h_, &mode);
  EXPECT_STREQ(mode, "raw");
}

// A web page's run traces a target on the user's network only when its user
// allowed the site the local network; otherwise not one echo request goes out.
TEST_F(RouteTraceTest, APageRunTracesThePrivateTargetOnlyWithTheLocalNetworkAllowed) {
  struct Case {
    const char* name;
    bool local_network;
    int state;
    int result;
  } cases[] = {
      {"refused before any echo request", false, kStateFailed, kErrForbidden},
      {"allowed the local network", true, kStateComplete, kErrNoData},
  };
  // Each case starts from a fresh FakeNet, and ScopedPolicyRun(true, ...) makes the run a page's
  // run, with or without local-network permission.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_ = FakeNet{};
    testutil::ScopedPolicyRun page(true, c.local_network);
    Run();
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(GetRouteTestResult(h_), c.result);
    // A refused run sends nothing, so sent stays empty.
    EXPECT_EQ(net_.sent.empty(), !c.local_network);
    EXPECT_EQ(page.Log().find(testutil::ScopedPolicyRun::RefusalLine("10.0.0.9", "private")) !=
                  std::string::npos,
              !c.local_network)
        << page.Log();
    DestroyRouteTest(h_);
    h_ = nullptr;
  }
}

// With dest_ttl 0 only routers answer, so the list ends with the markers 999 and 1000, and the
// last one carries the target's address.
TEST_F(RouteTraceTest, UnreachedDestinationGetsTheTwoMarkerHops) {
  struct Case {
    const char* name;
    std::map<int, uint32_t> routers;
    int null_hops;
    std::vector<int> numbers;
    int max_probed;
  };
  const Case cases[] = {
      {"routers up to 2", {{1, 1}, {2, 2}}, 4, {1, 2, 999, 1000}, 10},
      {"routers up to 9, beyond the first ten",
       {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}},
       4,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 999, 1000},
       13},
      {"nothing answers", {}, 4, {999, 1000}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_ = FakeNet{};
    net_.dest_ttl = 0;
    net_.router = c.routers;
    Run(2, 1000, 500, c.null_hops);
    EXPECT_EQ(State(), kStateComplete);
    EXPECT_EQ(HopNumbers(), c.numbers);
    EXPECT_EQ(h_->end_ms, -1);
    // Probing reaches at least TTL 10 and then goes null_hops past the last answering router:
    // routers up to 9 give 9 + 4 = 13.
    EXPECT_EQ(net_.sent.rbegin()->first, c.max_probed);
    const RouteHop& last = h_->hop_list[c.numbers.size() - 1];
    EXPECT_EQ(last.address, kDest);
    DestroyRouteTest(h_);
    h_ = nullptr;
  }
}

TEST_F(RouteTraceTest, LossLateAnswersAndForeignReplies) {
  net_.router = {{1, 0x0A000101}, {2, 0x0A000201}};
  // TTL 1 loses its 4th ping and TTL 2 its 3rd, so each hop sends 4 and receives 3, which is 250
  // permille. The destination's 50 ms exceeds the 20 ms ping time-out.
  net_.drop_every = {{1, 4}, {2, 3}};
  net_.rtt = {{1, 1}, {2, 1}, {3, 50}};  // the destination answers after the time-out
  Run(4, 20, 2000, 4);
  EXPECT_EQ(State(), kStateComplete);
  int loss = 0;
  GetRouteHopLoss(h_, 0, &loss);
  EXPECT_EQ(loss, 250);  // 4 sent, 3 received
  GetRouteHopLoss(h_, 1, &loss);
  EXPECT_EQ(loss, 250);  // 4 sent, 3 received
  // No late answer counted: the destination is never reached.
  EXPECT_FALSE(h_->flags.load() & kRouteDestinationReached);
}

TEST_F(RouteTraceTest, EchoRepliesOfAnotherProgramAreNotOurs) {
  net_.router = {{1, 0x0A000101}};
  // The destination's echo replies carry a foreign identifier, so they are not counted, yet TTL 1
  // still heads the list.
  net_.reply_id = 0x1111;
  Run(2, 1000, 300, 2);
  EXPECT_FALSE(h_->flags.load() & kRouteDestinationReached);
  EXPECT_EQ(HopNumbers().front(), 1);
}

TEST_F(RouteTraceTest, UnreachableRouterEndsTheTraceAndQuotedTosIsKept) {
  net_.dest_ttl = 0;
  net_.router = {{1, 0x0A000101}, {2, 0x0A000201}};
  net_.tos = {{1, 0x00}, {2, 0xB8}};
  // Every TTL from 2 up is answered "unreachable" by router 2 after 30 ms. The quoted TOS of that
  // answer becomes the hop's dsf, while TTL 1 quotes 0.
  net_.unreachable_ttl = 2;
  net_.rtt = {{2, 30}};  // answered while later TTLs are already being probed
  Run(2, 1000, 300, 4);
  EXPECT_EQ(State(), kStateComplete);
  EXPECT_TRUE(h_->hop_list[1].flags & kHopUnreachable);
  // The unreachable router ends the list; later TTLs would only repeat it.
  EXPECT_EQ(HopNumbers(), (std::vector<int>{1, 2}));
  int dsf = -2;
  GetRouteHopDsf(h_, 1, &dsf);
  EXPECT_EQ(dsf, 0xB8);
  GetRouteHopDsf(h_, 0, &dsf);
  EXPECT_EQ(dsf, 0);
}

TEST_F(RouteTraceTest, DatagramSocketPathGivesTheSameHops) {
  net_.mode = IcmpMode::kDatagram;
  net_.router = {{1, 0x0A000101}, {2, 0x0A000201}};
  Run();
  EXPECT_EQ(State(), kStateComplete);
  EXPECT_EQ(HopNumbers(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(h_->hop_list[0].address, 0x0A000101u);
  const char* mode = nullptr;
  GetRouteIcmpMode(h_, &mode);
  EXPECT_STREQ(mode, "datagram");
}

TEST_F(RouteTraceTest, UnresolvableTargetAndMissingSocketFail) {
  // A factory that sets an error and returns no prober makes the run fail with kErrSocketOpen;
  // after that, an empty target fails as a DNS failure.
  SetRouteProberFactoryForTest([](int* error, IcmpMode*) {
    *error = 1;
    return std::unique_ptr<RouteProber>();
  });
  Run();
  EXPECT_EQ(State(), kStateFailed);
  EXPECT_EQ(GetRouteTestResult(h_), kErrSocketOpen);
  DestroyRouteTest(h_);
  h_ = nullptr;
  ASSERT_EQ(CreateRouteTest(&h_, nullptr, "", "", 0, 0, 0, 0, 0), 0);
  StartRouteTest(h_, 1);
  EXPECT_EQ(GetRouteTestResult(h_), kErrDnsFailed);
}

TEST(RouteHandle, CreationDefaultsBoundsAndGetterErrors) {
  RouteTestHandle* h = nullptr;
  // Zeros for pings, node time-out and null hops select the defaults 4, 2000 and 4.
  ASSERT_EQ(CreateRouteTest(&h, nullptr, "x", "", 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(h->pings_per_hop, 4);
  EXPECT_EQ(h->node_timeout_ms, 2000);
  EXPECT_EQ(h->null_hops, 4);
  int out = 0;
  EXPECT_EQ(GetRouteHopLoss(h, 0, &out), kErrInvalidParameter);
  char buffer[4];
  int length = sizeof buffer;
  // An out-of-range ping index is not an error here: the call returns 0 with an empty result.
  EXPECT_EQ(GetRoutePingAddress(h, 0, 99, buffer, &length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(SetRouteMaxTtl(h, 256), kErrInvalidParameter);
  EXPECT_EQ(SetRouteMaxTtl(h, 255), 0);
  EXPECT_EQ(GetRouteTestResult(h), kErrTestBusy);
  DestroyRouteTest(h);
  RouteTestHandle* refused = nullptr;
  // An over-limit ping count refuses creation and leaves the out pointer null.
  EXPECT_EQ(CreateRouteTest(&refused, nullptr, "x", "", route::kMaxPingsPerHop + 1, 0, 0, 0, 0),
            kErrInvalidParameter);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(GetRouteHopCount(nullptr, &out), kErrInvalidHandle);
}

// Statistics, look-ups, the server stream and the report on a handle filled
// by hand.
class RouteDataTest : public ::testing::Test {
 protected:
  // The handle is never started; hops come only from Hop, so the statistics and formatting can be
  // checked in isolation.
  void SetUp() override { ASSERT_EQ(CreateRouteTest(&h_, "s", "x", "", 4, 1000, 0, 0, 0), 0); }
  void TearDown() override { DestroyRouteTest(h_); }
  // Takes the hop lock that CreateHopLocked requires. A negative delay leaves that ping slot
  // unanswered, though it still counts toward sent.
  RouteHop& Hop(int ttl, uint32_t address, std::vector<int> rtts, int sent) {
    std::lock_guard lock(h_->hops_mutex);
    RouteHop* hop = CreateHopLocked(h_, ttl);
    hop->address = address;
    hop->sent = sent;
    for (size_t i = 0; i < rtts.size(); ++i) {
      if (rtts[i] < 0) continue;
      hop->pings[i].send_ms = 100;
      hop->pings[i].recv_ms = 100 + static_cast<uint32_t>(rtts[i]);
      hop->pings[i].answer_type = 11;
      hop->pings[i].responder = address;
      hop->received += 1;
    }
    return *hop;
  }
  RouteTestHandle* h_ = nullptr;
};

TEST_F(RouteDataTest, LossAndAverageRounding) {
  struct Case {
    std::vector<int> rtts;
    int sent;
    int loss;
    int avg;
  };
  // Worked cases: 1, 2, 2 of 4 gives 250 permille and an average of 5/3 rounded to 2; 3 of 3 sent
  // gives 667; 1 to 4 averages 2.5, rounded to 3; no answers gives 1000 and an average of -1.
  const Case cases[] = {{{1, 2, 2, -1}, 4, 250, 2},
                        {{3, -1, -1}, 3, 667, 3},
                        {{1, 2, 3, 4}, 4, 0, 3},
                        {{-1, -1}, 2, 1000, -1}};
  int ttl = 0;
  for (const Case& c : cases) {
    ++ttl;
    Hop(ttl, 0x0A000000u + static_cast<uint32_t>(ttl), c.rtts, c.sent);
  }
  {
    std::lock_guard lock(h_->hops_mutex);
    ComputeRouteStatisticsLocked(h_);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(h_->hop_list[i].loss_permille, cases[i].loss) << i;
    EXPECT_EQ(h_->hop_list[i].avg_ms, cases[i].avg) << i;
  }
  EXPECT_EQ(h_->max_loss_permille, 1000);
  // The fourth hop never answered, so hops is expected to stop at the third.
  EXPECT_EQ(h_->hops, 3);
}

TEST_F(RouteDataTest, LookupRequestsAndAnswers) {
  Hop(1, 0x0A000001, {1}, 1);
  Hop(2, 0x0A000002, {1}, 1);
  Hop(3, 0x0A000002, {1}, 1);
  Hop(4, 0, {}, 1);
  EXPECT_EQ(CollectLookupAddresses(h_), "10.0.0.1,10.0.0.2,10.0.0.2,");
  // Every addressed hop is already marked as requested, so nothing is left to ask for.
  EXPECT_EQ(CollectLookupAddresses(h_), "");
  ApplyLookupLine(h_, "10.0.0.1,geo=-", 1);
  // "geo=-" changes nothing: the hop keeps no location and the list stays empty.
  EXPECT_EQ(h_->hop_list[0].geo, nullptr);
  EXPECT_TRUE(h_->locations.empty());
  // The hop keeps the text before ';', while the locations list keeps the whole value.
  ApplyLookupLine(h_, "10.0.0.1,geo=Lyon;France", 1);
  EXPECT_STREQ(h_->hop_list[0].geo, "Lyon");
  EXPECT_EQ(h_->locations, std::vector<std::string>{"Lyon;France"});
  ApplyLookupLine(h_, "10.0.0.2,name=r2.lab", 1);
  EXPECT_STREQ(h_->hop_list[1].name, "r2.lab");
  EXPECT_EQ(h_->hop_list[2].name, nullptr);  // only the lower TTL is named
  ApplyLookupLine(h_, "10.9.9.9,nwho=Nobody", 1);
  EXPECT_EQ(h_->hop_list[0].owner, nullptr);
  // The count drops for an end line and stops at zero, never going below it.
  h_->pending_lookups = 1;
  ApplyLookupLine(h_, "EOF", 1);
  ApplyLookupLine(h_, "eof", 1);
  EXPECT_EQ(h_->pending_lookups, 0);
}

TEST_F(RouteDataTest, LookupRequestDirectAndThroughAProxy) {
  CServerConfig server;
  server.host = "ts.example";
  server.port = 8080;
  const std::string tail =
      " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 "
      "(Quillon)\r\nConnection: Keep-Alive\r\nHost: ts.example\r\n";
  struct Case {
    const char* name;
    HttpProxySettings proxy;
    std::string want;
  };
  const Case cases[] = {
      {"direct",
       {},
       "GET /spindra/plugin/route/applet/relookup?&detail.ips=10.0.0.1," + tail + "\r\n"},
      // A proxy needs the whole URL, and its credentials when it has a user.
      {"proxy",
       {"proxy.lan", 3128, "", ""},
       "GET http://ts.example:8080/spindra/plugin/route/applet/relookup?&detail.ips=10.0.0.1," +
           tail + "\r\n"},
      {"proxy with user",
       {"proxy.lan", 3128, "user", "pass"},
       "GET http://ts.example:8080/spindra/plugin/route/applet/relookup?&detail.ips=10.0.0.1," +
           tail + "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LookupRequest(server, "10.0.0.1,", c.proxy), c.want) << c.name;
  {
    // A web page's run asks the proxy for the address it checked, not for
    // a name the proxy would look up again.
    testutil::ScopedPolicyRun page(true, false);
    // A pinned name makes the page's proxy request name the checked address rather than the host
    // name.
    ASSERT_TRUE(page.run().names.Pin("ts.example", *platform::SockAddr::Parse("93.184.216.34", 0)));
    EXPECT_TRUE(LookupRequest(server, "10.0.0.1,", {"proxy.lan", 3128, "", ""})
                    .starts_with("GET http://93.184.216.34:8080/spindra/"));
  }
  // The CR and LF are stripped from the host, so no extra header line can appear.
  server.host = "ts.example\r\nX-Forged: 1";
  EXPECT_EQ(LookupRequest(server, "", {}).find("\r\nX-Forged"), std::string::npos);
}

TEST_F(RouteDataTest, ServerStreamHopsAndTheReport) {
  const std::string stream =
      "dnstime=7\npercent=50\nroute=10.0.0.9,target,10.0.0.1,9,"
      "1;10.0.0.2;3;2;4;-1;0;r1;-;-;0,"
      "7;10.0.0.7;5;4;6;-1;12;-;Own;Lyon;8,"
      "999;...;-1;-1;-1;-1;100;-;-;-;-1,"
      "1000;10.0.0.9;-1;-1;-1;-1;100;-;-;-;-1,"
      "400;10.0.0.8;1;1;1;-1;0;-;-;-;0,\neof=1\nroute=1.1.1.1,late,\n";
  const std::string scrambled = route::ScrambleStream(stream);
  // Feeding 7-byte pieces splits lines and fields across Feed calls, which exercises the reader's
  // buffering.
  for (size_t i = 0; i < scrambled.size(); i += 7) {
    h_->stream.Feed(std::string_view(scrambled).substr(i, 7), true, [&](std::string_view line) {
      if (!h_->stream_ended) ApplyStreamLine(h_, line);
    });
  }
  EXPECT_EQ(h_->dns_ms, 7);
  EXPECT_EQ(h_->dest_text, "10.0.0.9");  // the line after eof= is not read
  ASSERT_EQ(h_->hop_list.size(), 9u);
  EXPECT_EQ(h_->hop_list[6].loss_permille, 120);
  EXPECT_EQ(h_->hop_list[0].loss_permille, 0);
  EXPECT_EQ(h_->hop_list[7].hop_number, 999);
  EXPECT_EQ(h_->hop_list[8].hop_number, 1000);
  EXPECT_EQ(h_->hops, 9);  // the hop numbered 400 is no TTL and is dropped
  {
    std::lock_guard lock(h_->hops_mutex);
    ComputeRouteStatisticsLocked(h_);
  }
  EXPECT_EQ(h_->max_ms, 6);
  // Set by hand to show rounding: 125 and 124 round to 13 and 12 for the totals, and the per-hop
  // 125 truncates to 12.
  h_->end_loss_permille = 125;
  h_->max_loss_permille = 124;
  h_->hop_list[0].loss_permille = 125;
  const std::string body = RouteReportBody(h_);
  EXPECT_NE(body.find("&route.endloss=13&route.maxloss=12"), std::string::npos) << body;
  EXPECT_NE(body.find("&detail.loss=12,0,"), std::string::npos) << body;
  EXPECT_NE(body.find("&detail.hops=1,2,3,4,5,6,7,999,1000,&"), std::string::npos) << body;
  EXPECT_NE(body.find("&detail.ips=10.0.0.2,?,"), std::string::npos) << body;
  EXPECT_NE(body.find("&detail.nname=r1,-,"), std::string::npos) << body;
  const std::string summary = RouteSummaryText(h_, 42);
  // "%02d" prints hop 1 as "01"; the first server hop shows its max 4 and min 2.
  EXPECT_EQ(summary.rfind("TraceRoute to 10.0.0.9 : ElapsedTime = 42ms\nHops = 9\n", 0), 0u);
  EXPECT_NE(summary.find("01: 10.0.0.2 max hop time:4 min hop time:2 \n"), std::string::npos);
}

// What a trace server answers decides the test: a stream that carries a
// route completes it; one that began well but carries no route (its trace
// failed after the status went out), a refusal (as from a server with every
// trace place taken) and a server that takes the request and never answers
// all fail it, each with its reason, and the silent one only as long as the
// agent waits for any HTTP answer.
TEST(RouteFromServer, TheServersAnswerDecidesTheTest) {
  // A 500 ms idle limit makes the silent server fail quickly; Idle restores the default when the
  // scope exits, even after a failed assertion.
  SetHttpIdleLimitMs(500);
  struct Idle {
    ~Idle() { SetHttpIdleLimitMs(kHttpDefaultIdleLimitMs); }
  } idle;
  const std::string stream_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
  const struct {
    const char* what;
    std::string answer;  // "": nothing at all
    int state;
    int error;
    const char* log_line;
  } cases[] = {
      {"a route",
       stream_head +
           "percent=5\nroute=127.0.0.1,127.0.0.1,-,1,1;127.0.0.1;1;1;1;-1;0;-;-;-;0,\neof=1\n",
       kStateComplete, kErrNone, "Route test from server completed OK\n"},
      {"cut before the route", stream_head + "percent=5\n", kStateFailed, kErrNoData,
       "Route test from server ended without a route\n"},
      {"refuses",
       "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 16\r\n\r\n"
       "too many traces\n",
       kStateFailed, kErrNoData, "Server responded 503 to route test request\n"},
      {"stays silent", "", kStateFailed, kErrServerUnreachable,
       "No response from server for route test request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Answers the server-config request with the client address, any other non-trace path with
    // "ok", and the trace path with the case's answer or a 5 s silence.
    testutil::LoopbackHttpServer server(
        [&c](const testutil::RecordedRequest& r, testutil::LoopbackHttpServer::Connection& out) {
          using testutil::LoopbackHttpServer;
          const std::string line = r.request_line();
          if (line.find("/spindra/SpindraServer/kvr") != std::string::npos) {
            out.Send(LoopbackHttpServer::Response("200 OK", "", "kvr.clientip=127.0.0.1\n"));
          } else if (line.find(route::kTracePath) == std::string::npos) {
            out.Send(LoopbackHttpServer::Response("200 OK", "", "ok"));
          } else if (!c.answer.empty()) {
            out.Send(c.answer);
          } else {
            out.Pause(5000);
          }
        });
    ScopedLogCapture log;
    RouteTestHandle* h = nullptr;
    // With no target, the route comes from the trace server named below.
    ASSERT_EQ(CreateRouteTest(&h, "sid", nullptr, "", 1, 100, 100, 1, 0), 0);
    const std::string from = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(SetRouteTraceFrom(h, from.c_str()), 0);
    const int64_t start = platform::NowMs();
    ASSERT_EQ(StartRouteTest(h, 1), 0);
    int state = 0;
    GetRouteTestState(h, &state);
    EXPECT_EQ(state, c.state) << log.Text();
    EXPECT_EQ(h->LastError.load(), c.error);
    EXPECT_NE(log.Text().find(c.log_line), std::string::npos) << log.Text();
    // The whole run has to end well before the server's 5 s pause would.
    EXPECT_LT(platform::NowMs() - start, 3000);
    DestroyRouteTest(h);
  }
}

}  // namespace
}  // namespace ombrel::engine
