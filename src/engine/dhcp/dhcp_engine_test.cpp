#include "engine/dhcp/dhcp_engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dhcp_helper/client_port.h"
#include "engine/core/engine_clock.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/target_policy_test_util.h"
#include "engine/dhcp/dhcp_handle.h"
#include "engine/dhcp/dhcp_report.h"
#include "engine/speed/log_capture_test_util.h"
#include "platform/clock.h"
#include "protocol/dhcp_wire.h"

namespace ombrel::engine {
namespace {

namespace wire = protocol::dhcp;

constexpr platform::MacAddress kMac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// The transaction id of a DISCOVER, as the server would echo it.
uint32_t XidOf(const std::vector<uint8_t>& discover) {
  uint32_t xid = 0;
  for (size_t i = 0; i < 4; ++i) xid |= static_cast<uint32_t>(discover[4 + i]) << (8 * i);
  return xid;
}

// An answer to `xid` offering 192.168.7.50 with the given options after the
// cookie.
std::vector<uint8_t> Answer(uint32_t xid, std::vector<uint8_t> options) {
  std::vector<uint8_t> a(wire::kOptionsOffset, 0);
  a[0] = 2;
  for (size_t i = 0; i < 4; ++i) a[4 + i] = static_cast<uint8_t>(xid >> (8 * i));
  a[16] = 192;
  a[17] = 168;
  a[18] = 7;
  a[19] = 50;
  for (size_t i = 0; i < 4; ++i) a[236 + i] = wire::kMagicCookie[i];
  a.insert(a.end(), options.begin(), options.end());
  return a;
}

const std::vector<uint8_t> kOfferOptions = {53,  1,   2, 1, 4, 255, 255, 255, 0, 3, 4,
                                            192, 168, 7, 1, 6, 4,   192, 168, 7, 1, 255};

// A link whose answers are scripted per DISCOVER. Waiting for nothing moves
// the fake engine clock by the whole wait, so the test's deadlines pass at
// once.
struct Script {
  std::mutex mutex;
  platform::FakeClock* clock = nullptr;
  std::vector<std::vector<uint8_t>> discovers;
  // Given a DISCOVER, the answers that arrive after it, each after 10 ms.
  std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>&)> answers;
  std::deque<std::vector<uint8_t>> queue;
  long short_send = -1;  // >= 0: every send sends only this many bytes
  bool failing_reads = false;
  int receives = 0;
};

class ScriptedLink final : public DhcpLink {
 public:
  explicit ScriptedLink(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  long Broadcast(std::span<const uint8_t> datagram, int* error) override {
    std::lock_guard lock(s_->mutex);
    s_->discovers.emplace_back(datagram.begin(), datagram.end());
    if (s_->short_send >= 0) {
      *error = 90;
      return s_->short_send;
    }
    if (s_->answers) {
      for (auto& a : s_->answers(s_->discovers.back())) s_->queue.push_back(std::move(a));
    }
    return static_cast<long>(datagram.size());
  }
  long Receive(std::span<uint8_t> buffer, int timeout_ms) override {
    std::lock_guard lock(s_->mutex);
    ++s_->receives;
    if (s_->failing_reads) return -1;
    if (s_->queue.empty()) {
      s_->clock->Advance(timeout_ms);
      return 0;
    }
    s_->clock->Advance(10);
    std::vector<uint8_t> a = std::move(s_->queue.front());
    s_->queue.pop_front();
    const size_t n = std::min(a.size(), buffer.size());
    std::copy_n(a.begin(), n, buffer.begin());
    return static_cast<long>(n);
  }

 private:
  std::shared_ptr<Script> s_;
};

class DhcpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEngineClock(&clock_);
    script_->clock = &clock_;
  }
  void TearDown() override {
    if (h_ != nullptr) DestroyDhcpTest(h_);
    SetEngineClock(nullptr);
  }

  // A handle on the scripted link.
  void Make(const char* options = "1+3+6", int retries = -1, int wait = 0,
            const char* report_server = nullptr) {
    ASSERT_EQ(CreateDhcpTest(&h_, options, "key", 5, report_server, -1), 0);
    ASSERT_EQ(SetDhcpTestRetries(h_, retries, wait), 0);
    std::shared_ptr<Script> s = script_;
    SetDhcpLinkOpenerForTest(h_, [s](const DhcpLinkRequest& r) {
      DhcpLinkOpening o;
      o.interface_name = r.interface_name.empty() ? "veth0" : r.interface_name;
      o.mac = kMac;
      o.link = std::make_unique<ScriptedLink>(s);
      return o;
    });
  }
  int Run() {
    EXPECT_EQ(StartDhcpTest(h_, 1), 0);
    int state = 0;
    GetDhcpTestState(h_, &state);
    return state;
  }
  std::string Received() {
    std::string text = "<none>";
    const int rc = GetDhcpReceivedOptions(h_, &text);
    return rc == 0 ? text : "rc " + std::to_string(rc);
  }
  int Offer() {
    int flag = -5;
    const int rc = GetDhcpOffer(h_, &flag);
    return rc == 0 ? flag : rc;
  }

  platform::FakeClock clock_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  DhcpTestHandle* h_ = nullptr;
};

TEST_F(DhcpEngineTest, OfferAfterAnswersThatAreNotOursOrNotWellFormed) {
  ScopedLogCapture log;
  script_->answers = [](const std::vector<uint8_t>& d) {
    const uint32_t xid = XidOf(d);
    std::vector<uint8_t> past_end = Answer(xid, {53, 1, 2, 6, 40, 1, 2, 3});
    std::vector<uint8_t> bad_cookie = Answer(xid, kOfferOptions);
    bad_cookie[239] = 0;
    std::vector<uint8_t> truncated = Answer(xid, kOfferOptions);
    truncated.resize(wire::kFixedLength - 1);
    return std::vector<std::vector<uint8_t>>{Answer(xid + 1, kOfferOptions),
                                             truncated,
                                             past_end,
                                             bad_cookie,
                                             Answer(xid, {53, 1, 5, 255}),
                                             Answer(xid, kOfferOptions)};
  };
  Make();
  EXPECT_EQ(Run(), kStateComplete);
  EXPECT_EQ(script_->discovers.size(), 1u);
  EXPECT_EQ(Offer(), 1);
  EXPECT_EQ(Received(), "53+1+3+6");
  std::string address;
  EXPECT_EQ(GetDhcpOfferedAddress(h_, &address), 0);
  EXPECT_EQ(address, "192.168.7.50");
  int progress = 0;
  GetDhcpTestProgress(h_, &progress);
  EXPECT_EQ(progress, 100);
  const std::string text = log.Text();
  for (const char* line :
       {"\nStarting DHCP Test\n", "Requesting options 1+3+6\n", "DHCP response not for us\n",
        "Bad DHCP cookie\n", "Option 53 length 1\nOption 1 length 4\nOption 3 length 4\n",
        "Offered IP Address received\n", "\nDHCP test complete\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("DHCP server not detected"), std::string::npos);
}

TEST_F(DhcpEngineTest, DiscoverCarriesTheInterfaceAddressAndTheRequestedCodes) {
  Make("3,6,300");
  script_->answers = [](const std::vector<uint8_t>& d) {
    return std::vector<std::vector<uint8_t>>{Answer(XidOf(d), kOfferOptions)};
  };
  ASSERT_EQ(Run(), kStateComplete);
  ASSERT_EQ(script_->discovers.size(), 1u);
  const std::vector<uint8_t>& d = script_->discovers[0];
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 28, d.begin() + 34),
            std::vector<uint8_t>(kMac.begin(), kMac.end()));
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 240, d.end()),
            (std::vector<uint8_t>{53, 1, 1, 55, 3, 3, 6, 44, 255}));
  std::string requested;
  EXPECT_EQ(GetDhcpRequestedOptions(h_, &requested), 0);
  EXPECT_EQ(requested, "3,6,300");
}

TEST_F(DhcpEngineTest, NoServerWaitsAttemptsTimesWaitThenCompletesWithoutOffer) {
  ScopedLogCapture log;
  // Answers for others keep arriving; none moves a deadline.
  script_->answers = [](const std::vector<uint8_t>& d) {
    return std::vector<std::vector<uint8_t>>{Answer(XidOf(d) ^ 0xFF, kOfferOptions)};
  };
  Make("", 2, 4);
  const int64_t start = clock_.NowMs();
  EXPECT_EQ(Run(), kStateComplete);
  EXPECT_EQ(script_->discovers.size(), 3u);
  EXPECT_EQ(clock_.NowMs() - start, 3 * 4000);
  EXPECT_EQ(Offer(), 0);
  EXPECT_EQ(Received(), "rc -7");
  std::string requested;
  EXPECT_EQ(GetDhcpRequestedOptions(h_, &requested), kErrNoData);
  EXPECT_EQ(script_->discovers[0].size(), 244u);
  EXPECT_NE(log.Text().find("\nDHCP server not detected\n"), std::string::npos);
}

TEST_F(DhcpEngineTest, OfferWithoutAddressIsAcceptedButNotCounted) {
  ScopedLogCapture log;
  Make();
  script_->answers = [](const std::vector<uint8_t>& d) {
    std::vector<uint8_t> a = Answer(XidOf(d), {53, 1, 2, 255});
    a[16] = a[17] = a[18] = a[19] = 0;
    return std::vector<std::vector<uint8_t>>{a};
  };
  EXPECT_EQ(Run(), kStateComplete);
  EXPECT_EQ(Offer(), 0);
  EXPECT_EQ(Received(), "53");
  EXPECT_EQ(script_->discovers.size(), 1u);
  EXPECT_NE(log.Text().find("No IP address offered\n"), std::string::npos);
}

TEST_F(DhcpEngineTest, PartialSendEndsTheAttempts) {
  ScopedLogCapture log;
  script_->short_send = 10;
  Make("", 3, 4);
  EXPECT_EQ(Run(), kStateComplete);
  EXPECT_EQ(script_->discovers.size(), 1u);
  EXPECT_EQ(Offer(), 0);
  EXPECT_NE(log.Text().find("Send failed: Error 90\n"), std::string::npos);
}

TEST_F(DhcpEngineTest, FailingReadsWaitOutTheDeadlineWithoutSpinning) {
  script_->failing_reads = true;
  Make("", 0, 2);
  const int64_t start = clock_.NowMs();
  EXPECT_EQ(Run(), kStateComplete);
  EXPECT_EQ(clock_.NowMs() - start, 2000);
  // Each failed read pauses 100 ms: 20 reads in 2 s, not thousands.
  EXPECT_EQ(script_->receives, 20);
}

TEST_F(DhcpEngineTest, ClientPortRefusedFailsWithTheReasonAndReportsIt) {
  testutil::LoopbackHttpServer reports(
      [](const testutil::RecordedRequest&, testutil::LoopbackHttpServer::Connection& c) {
        c.Send(testutil::LoopbackHttpServer::Response("200 OK", "", "kvr.clientip=127.0.0.1\n"));
      });
  const std::string report_server = "127.0.0.1:" + std::to_string(reports.port());
  ScopedLogCapture log;
  ASSERT_EQ(CreateDhcpTest(&h_, "1", nullptr, 0, report_server.c_str(), -1), 0);
  SetDhcpLinkOpenerForTest(h_, [](const DhcpLinkRequest&) {
    DhcpLinkOpening o;
    o.error = kErrSocketOpen;
    o.failure_text = dhcp_helper::DhcpRightsText(platform::LinkPrivileges{}, 1024);
    return o;
  });
  EXPECT_EQ(Run(), kStateFailed);
  int flag = 0;
  EXPECT_EQ(GetDhcpOffer(h_, &flag), kErrSocketOpen);
  std::string failure;
  EXPECT_EQ(GetDhcpFailureText(h_, &failure), 0);
  EXPECT_NE(failure.find("needs root or the capabilities CAP_NET_BIND_SERVICE and CAP_NET_RAW"),
            std::string::npos);
  EXPECT_NE(failure.find("lacks CAP_NET_BIND_SERVICE and CAP_NET_RAW"), std::string::npos);
  EXPECT_NE(log.Text().find("Failed to create udp socket\n"), std::string::npos);
  // The report server hears why, before the test shows its failure.
  std::vector<std::string> posted;
  for (const auto& r : reports.requests()) {
    if (r.request_line().starts_with("POST ")) posted.push_back(r.request_line() + "|" + r.body);
  }
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].starts_with("POST /spindra/SpindraServer/report HTTP/1.1|plugin=error&"))
      << posted[0];
  EXPECT_NE(posted[0].find("&testto=DHCPServer&error.source=Quillon&error.type=Plugin"
                           "&error.id=dhcp&error.code=1114113&error.desc=DHCP: Failed to bind to "
                           "DHCP client port. May require admin privileges&detail.console="),
            std::string::npos)
      << posted[0];
}

TEST(DhcpHelperLink, AHelperThatCannotOpenThePortSaysWhyWithoutNamingItsFolder) {
  const struct {
    const char* program;
    const char* iface;
    const char* says;
  } cases[] = {
      {"/nonexistent/dir/ombrel-dhcp-helper", "lo", "DHCP: the DHCP helper could not be run"},
      {"ombrel-dhcp-helper", "lo", "DHCP: network interface lo has no Ethernet address"},
      {"ombrel-dhcp-helper", "nosuch0", "DHCP: there is no network interface nosuch0"},
  };
  // Beside the agent in the build, as in an unpacked copy.
  const std::string built = std::string(OMBREL_BINARY_DIR) + "/src/shell/ombrel-dhcp-helper";
  for (const auto& c : cases) {
    ScopedLogCapture log;
    const std::string program = c.program[0] == '/' ? c.program : built;
    const DhcpLinkOpening o = OpenDhcpHelperLink(program, {c.iface, 0x1234, {1, 3, 300}});
    EXPECT_FALSE(o.link) << c.says;
    EXPECT_EQ(o.error, kErrSocketOpen) << c.says;
    EXPECT_EQ(o.failure_text, c.says);
    EXPECT_EQ(log.Text(), "DHCP client port through ombrel-dhcp-helper\n");
  }
}

// A DISCOVER reaches every device on the user's network: a web page's run
// sends one only when its user allowed the site the local network as well.
TEST_F(DhcpEngineTest, APageRunBroadcastsOnlyWithTheLocalNetworkAllowed) {
  struct Case {
    const char* name;
    bool local_network;
    int state;
    int error;
    size_t discovers;
  } cases[] = {
      {"refused before any datagram", false, kStateFailed, kErrForbidden, 0},
      {"allowed the local network", true, kStateComplete, kErrNone, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<Script>();
    script_->clock = &clock_;
    script_->answers = [](const std::vector<uint8_t>& d) {
      return std::vector<std::vector<uint8_t>>{Answer(XidOf(d), kOfferOptions)};
    };
    testutil::ScopedPolicyRun page(true, c.local_network);
    Make();
    EXPECT_EQ(Run(), c.state);
    EXPECT_EQ(h_->LastError.load(), c.error);
    EXPECT_EQ(script_->discovers.size(), c.discovers);
    EXPECT_EQ(page.Log().find(testutil::ScopedPolicyRun::RefusalLine(
                  "255.255.255.255", "broadcast")) != std::string::npos,
              !c.local_network)
        << page.Log();
    DestroyDhcpTest(h_);
    h_ = nullptr;
  }
}

TEST_F(DhcpEngineTest, TerminateEndsTheWait) {
  Make("", 9, 60);
  // A real wait, so the terminate arrives while the worker waits.
  SetEngineClock(nullptr);
  script_->clock = &clock_;
  ASSERT_EQ(StartDhcpTest(h_, 0), 0);
  int state = 0;
  GetDhcpTestState(h_, &state);
  EXPECT_EQ(TerminateDhcpTest(h_), 0);
  for (int i = 0; i < 100 && state < kStateComplete; ++i) {
    WaitDhcpTestState(h_, state, 100, &state);
  }
  EXPECT_EQ(state, kStateTerminated);
  SetEngineClock(&clock_);
}

TEST_F(DhcpEngineTest, ProgressRestartsWithEveryDiscover) {
  std::vector<int> seen;
  Make("", 2, 4);
  // Sample the progress each time the worker waits.
  struct ProgressLink final : DhcpLink {
    DhcpTestHandle* h;
    platform::FakeClock* clock;
    std::vector<int>* seen;
    long Broadcast(std::span<const uint8_t> d, int*) override {
      return static_cast<long>(d.size());
    }
    long Receive(std::span<uint8_t>, int timeout_ms) override {
      seen->push_back(h->progress.load());
      clock->Advance(timeout_ms);
      return 0;
    }
  };
  DhcpTestHandle* h = h_;
  platform::FakeClock* clock = &clock_;
  SetDhcpLinkOpenerForTest(h_, [h, clock, &seen](const DhcpLinkRequest&) {
    DhcpLinkOpening o;
    auto link = std::make_unique<ProgressLink>();
    link->h = h;
    link->clock = clock;
    link->seen = &seen;
    o.link = std::move(link);
    o.mac = kMac;
    return o;
  });
  EXPECT_EQ(Run(), kStateComplete);
  // Three waits of four one-second slices: 0, 8, 16, 25 % of the whole, then again.
  EXPECT_EQ(seen, (std::vector<int>{0, 8, 16, 25, 0, 8, 16, 25, 0, 8, 16, 25}));
}

TEST(DhcpEngineApi, Settings) {
  DhcpTestHandle* h = nullptr;
  ASSERT_EQ(CreateDhcpTest(&h, nullptr, nullptr, 0, nullptr, -1), 0);
  struct Case {
    int retries;
    int wait;
    int rc;
    int attempts;
    int wait_seconds;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 4},
      {-1, 5, 0, 1, 5},
      {3, -2, 0, 4, 5},
      {9, 60, 0, 10, 60},
      {10, 1, kErrInvalidParameter, 10, 60},
      {1, 61, kErrInvalidParameter, 10, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetDhcpTestRetries(h, c.retries, c.wait), c.rc) << c.retries << "," << c.wait;
    EXPECT_EQ(h->attempts, c.attempts) << c.retries << "," << c.wait;
    EXPECT_EQ(h->wait_seconds, c.wait_seconds) << c.retries << "," << c.wait;
  }
  EXPECT_EQ(SetDhcpInterface(h, "eth0"), 0);
  EXPECT_EQ(SetDhcpInterface(h, "../eth0"), kErrInvalidParameter);
  EXPECT_EQ(SetDhcpInterface(h, nullptr), 0);
  int id = 0;
  EXPECT_EQ(GetDhcpReportId(h, &id), 0);
  EXPECT_EQ(id, -1);
  // Results before a run: the getter rule's "not yet".
  int flag = 0;
  EXPECT_EQ(GetDhcpOffer(h, &flag), kErrTestBusy);
  EXPECT_EQ(DestroyDhcpTest(h), 0);

  EXPECT_EQ(GetDhcpOffer(nullptr, &flag), kErrInvalidHandle);
  EXPECT_EQ(StartDhcpTest(nullptr, 0), kErrInvalidHandle);
  std::string many;
  for (int i = 0; i < 256; ++i) many += "1+";
  EXPECT_EQ(CreateDhcpTest(&h, many.c_str(), nullptr, 0, nullptr, -1), kErrInvalidParameter);
  EXPECT_EQ(h, nullptr);
}

TEST_F(DhcpEngineTest, ReportBody) {
  script_->answers = [](const std::vector<uint8_t>& d) {
    return std::vector<std::vector<uint8_t>>{Answer(XidOf(d), kOfferOptions)};
  };
  Make("opts 1+3&x=y");
  SetDhcpGroupId(h_, 42);
  SetDhcpProxyFlag(h_, 1);
  ASSERT_EQ(Run(), kStateComplete);
  const std::string body = DhcpReportBodyText(h_, nullptr);
  EXPECT_TRUE(body.starts_with("plugin=dhcp&src=act&ip=")) << body;
  for (const char* part :
       {"&pxy=y&testto=DHCPservers&testspecid=5&sid=key", "&testid=42",
        "&dhcp.offer=y&dhcp.optsreq=1%2B3%26x%3Dy&dhcp.optsrecvd=53%2B1%2B3%2B6"
        "&detail.offer=y&detail.optsreq=1%2B3%26x%3Dy&detail.optsrecvd=53%2B1%2B3%2B6"
        "&detail.console="}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  }
}

// The report server's answer names the report; a group id it does not name
// leaves the page's as it was.
TEST_F(DhcpEngineTest, TheReportAnswerKeepsThePagesGroupIdUnlessItNamesOne) {
  script_->answers = [](const std::vector<uint8_t>& d) {
    return std::vector<std::vector<uint8_t>>{Answer(XidOf(d), kOfferOptions)};
  };
  const struct {
    const char* answer;
    int report_id;
    int group_id;
  } cases[] = {
      {"kvrid=77", 77, 42},
      {"kvrid=77&testid=88", 77, 88},
      {"no ids", -1, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    testutil::LoopbackHttpServer server(
        [&c](const testutil::RecordedRequest&, testutil::LoopbackHttpServer::Connection& out) {
          out.Send(testutil::LoopbackHttpServer::Response("200 OK", "", c.answer));
        });
    const std::string text = "127.0.0.1:" + std::to_string(server.port());
    Make("1+3", -1, 0, text.c_str());
    SetDhcpGroupId(h_, 42);
    ASSERT_EQ(Run(), kStateComplete);
    int report_id = 0;
    int group_id = 0;
    EXPECT_EQ(GetDhcpReportId(h_, &report_id), 0);
    EXPECT_EQ(GetDhcpGroupId(h_, &group_id), 0);
    EXPECT_EQ(report_id, c.report_id);
    EXPECT_EQ(group_id, c.group_id);
    DestroyDhcpTest(h_);
    h_ = nullptr;
  }
}

}  // namespace
}  // namespace ombrel::engine
