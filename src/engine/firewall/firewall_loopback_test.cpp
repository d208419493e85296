// The firewall engine against the reference test server on loopback, and
// against small stand-ins at a target the server names: open and blocked
// ports, the server's refusals, the timeout check, foreign targets, and
// answers that must not count or must not overrun the probe records.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/handle.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/reference_server_test_util.h"
#include "engine/core/server_config.h"
#include "engine/core/target_gate.h"
#include "engine/core/target_policy_test_util.h"
#include "engine/firewall/firewall_engine.h"
#include "engine/firewall/firewall_handle.h"
#include "engine/speed/log_capture_test_util.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace ombrel::engine {
namespace {

using platform::SockAddr;
using platform::Socket;

using TestServer = testutil::ReferenceServer;

// A UDP socket on a loopback address that answers each datagram with the
// given replies, until stopped.
class UdpStandIn {
 public:
  UdpStandIn(const std::string& address, std::vector<std::string> replies)
      : replies_(std::move(replies)) {
    socket_ = Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
    socket_.Bind(*SockAddr::Parse(address, 0));
    port_ = socket_.LocalAddress()->port();
    thread_ = std::thread([this] {
      char buffer[2048];
      while (!stop_) {
        if (platform::WaitReadable(socket_, 20) != 1) continue;
        SockAddr from;
        if (socket_.RecvFrom(buffer, sizeof buffer, &from) < 0) continue;
        for (const std::string& r : replies_) socket_.SendTo(r.data(), r.size(), from);
      }
    });
  }
  ~UdpStandIn() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::vector<std::string> replies_;
  Socket socket_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP listener on a loopback address (invalid when it cannot listen).
Socket ListenerOn(const char* ip) {
  Socket listener = Socket::Open(platform::Family::kIPv4, platform::SocketType::kStream);
  if (listener.Bind(*SockAddr::Parse(ip, 0)) != 0 || listener.Listen(8) != 0) return Socket();
  return listener;
}

struct RunResult {
  int state = 0;
  int error = 0;
  int open = -1;
  int blocked = -1;
  std::string log;
};

class FirewallLoopbackTest : public testing::Test {
 protected:
  void SetUp() override { ClearServerConfigCache(); }
  // Creates the handle; `add` adds its groups; runs it to its end.
  template <typename Add>
  RunResult RunTest(const TestServer& server, Add add, bool report = false) {
    // A test that attached a run of its own (a page's) keeps it.
    std::optional<ScopedLogCapture> capture;
    if (CurrentRunPointer() == nullptr) capture.emplace();
    RunResult r;
    EXPECT_EQ(
        CreateFirewallTest(&h_, server.Text().c_str(), report ? server.Text().c_str() : nullptr, 0),
        0);
    add(h_);
    EXPECT_EQ(StartFirewallTest(h_, 1), 0);
    GetFirewallTestState(h_, &r.state);
    if (r.state == kStateFailed) r.error = h_->LastError.load();
    GetFirewallOpenCount(h_, &r.open);
    GetFirewallBlockedCount(h_, &r.blocked);
    r.log = CurrentCaptureText();
    return r;
  }
  int Result(int port, int protocol) {
    int result = -2;
    EXPECT_EQ(GetFirewallPortResult(h_, port, protocol, &result), 0);
    return result;
  }
  void TearDown() override {
    if (h_ != nullptr) DestroyFirewallTest(h_);
  }
  FirewallTestHandle* h_ = nullptr;
};

TEST_F(FirewallLoopbackTest, PortsTheServerOpensAreOpenAndItsOwnPortsBlocked) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  const int tcp = platform::FreeLoopbackPort();
  const int udp = platform::FreeLoopbackPort();
  const RunResult r = RunTest(
      server,
      [&](FirewallTestHandle* h) {
        AddFirewallPortGroup(h, kFirewallTcp, tcp, 0, 2);
        // The server refuses to open its own port: blocked without a probe.
        AddFirewallPortGroupEx(h, kFirewallTcp, server.download_port, 0, 1, 300, 0, nullptr);
        AddFirewallPortGroup(h, kFirewallUdp, udp, 0, 3);
      },
      true);
  ASSERT_EQ(r.state, kStateComplete) << r.log;
  EXPECT_EQ(r.open, 2);
  EXPECT_EQ(r.blocked, 1);
  EXPECT_EQ(Result(tcp, kFirewallTcp), 1);
  EXPECT_EQ(Result(server.download_port, kFirewallTcp), 0);
  EXPECT_EQ(Result(udp, kFirewallUdp), 1);
  EXPECT_EQ(Result(udp, kFirewallTcp), -1);
  EXPECT_NE(r.log.find("Open firewall test port: error=ownport"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("Blocked ports: " + std::to_string(server.download_port) + ","),
            std::string::npos);
  // Every UDP probe was answered and timed.
  for (int i = 0; i < 3; ++i) EXPECT_GE(h_->groups[2]->times[i], 0);
  for (int g = 0; g < 3; ++g) {
    int id = 0;
    EXPECT_EQ(GetFirewallGroupReportId(h_, g, &id), 0);
    EXPECT_GT(id, 0) << "group " << g << "\n" << r.log;
  }
}

// A server already running as many tests as it takes refuses the ticket:
// the test fails as busy, and no port it named is probed.
TEST_F(FirewallLoopbackTest, ABusyServerRefusesTheTicketBeforeAnyProbe) {
  TestServer server;
  ASSERT_TRUE(server.Start({"--max-tests", "1"}));
  ASSERT_TRUE(server.TakeTicket());
  Socket listener = ListenerOn("127.0.0.1");
  ASSERT_TRUE(listener.valid());
  const int port = listener.LocalAddress()->port();
  const RunResult r = RunTest(
      server, [&](FirewallTestHandle* h) { AddFirewallPortGroup(h, kFirewallTcp, port, 0, 1); });
  EXPECT_EQ(r.state, kStateFailed) << r.log;
  EXPECT_EQ(r.error, kErrServerBusy);
  EXPECT_NE(r.log.find("busy\n"), std::string::npos) << r.log;
  EXPECT_NE(platform::WaitReadable(listener, 0), 1) << "the port was probed";
}

TEST_F(FirewallLoopbackTest, ATimeoutCheckPassesOnlyWithTheLateDatagram) {
  TestServer server;
  ASSERT_TRUE(server.Start({"--firewall-target", "127.0.0.2"}));
  const int udp = platform::FreeLoopbackPort();
  // A target that echoes but never sends the late datagram. Its echo comes
  // from a thread of its own: the timeout leaves it room on a loaded machine.
  UdpStandIn echo("127.0.0.2", {"x"});
  const RunResult r = RunTest(server, [&](FirewallTestHandle* h) {
    AddFirewallPortGroupEx(h, kFirewallUdp, udp, 0, 1, 1500, 1, nullptr);
    AddFirewallPortGroupEx(h, kFirewallUdp, echo.port(), 0, 1, 1500, 1, "127.0.0.2");
  });
  ASSERT_EQ(r.state, kStateComplete) << r.log;
  EXPECT_EQ(Result(udp, kFirewallUdp), 1) << r.log;
  EXPECT_EQ(Result(echo.port(), kFirewallUdp), 0) << r.log;
  EXPECT_NE(r.log.find("Performing firewall timeout check...\nPassed\n"), std::string::npos);
  EXPECT_NE(r.log.find("Performing firewall timeout check...\nFailed\n"), std::string::npos);
}

TEST_F(FirewallLoopbackTest, OnlyTargetsTheServerNamesAreProbed) {
  TestServer server;
  ASSERT_TRUE(server.Start({"--firewall-target", "127.0.0.2"}));
  Socket listener = ListenerOn("127.0.0.2");
  ASSERT_TRUE(listener.valid());
  const int port = listener.LocalAddress()->port();

  RunResult r = RunTest(server, [&](FirewallTestHandle* h) {
    AddFirewallPortGroupEx(h, kFirewallTcp, port, port + 1, 1, 300, 0, "127.0.0.2");
  });
  ASSERT_EQ(r.state, kStateComplete) << r.log;
  EXPECT_EQ(Result(port, kFirewallTcp), 1);
  EXPECT_EQ(Result(port + 1, kFirewallTcp), 0);
  EXPECT_EQ(r.log.find("Sending open firewall"), std::string::npos)
      << "a target is probed without asking the server";
  DestroyFirewallTest(h_);
  h_ = nullptr;

  // A host the page chose and the server does not name: nothing is probed.
  r = RunTest(server, [&](FirewallTestHandle* h) {
    AddFirewallPortGroup(h, kFirewallTcp, 80, 0, 1);
    AddFirewallPortGroupEx(h, kFirewallTcp, port, 0, 1, 300, 0, "127.0.0.3");
  });
  EXPECT_EQ(r.state, kStateFailed);
  EXPECT_EQ(r.error, kErrForbidden);
  EXPECT_NE(r.log.find("Firewall target 127.0.0.3 is not named by the test server"),
            std::string::npos);
  EXPECT_EQ(r.log.find("FirewallTest: to TCP"), std::string::npos);
}

// A web page's run, with the test server standing in for one on the
// internet and a target it names on this machine: the group is not shown as
// blocked ports, the test fails as forbidden before any group is probed.
TEST_F(FirewallLoopbackTest, AGroupAimedAtARefusedAddressFailsTheTest) {
  TestServer server;
  ASSERT_TRUE(server.Start({"--firewall-target", "127.0.0.2"}));
  Socket listener = ListenerOn("127.0.0.2");
  ASSERT_TRUE(listener.valid());
  const int port = listener.LocalAddress()->port();

  ScopedPublicForTest stand_in({*SockAddr::Parse("127.0.0.1", 0)});
  testutil::ScopedPolicyRun page(true, false);
  const RunResult r = RunTest(server, [&](FirewallTestHandle* h) {
    AddFirewallPortGroup(h, kFirewallTcp, platform::FreeLoopbackPort(), 0, 1);
    AddFirewallPortGroupEx(h, kFirewallTcp, port, 0, 1, 300, 0, "127.0.0.2");
  });
  EXPECT_EQ(r.state, kStateFailed) << r.log;
  EXPECT_EQ(r.error, kErrForbidden);
  EXPECT_NE(r.log.find(testutil::ScopedPolicyRun::RefusalLine("127.0.0.2", "loopback")),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("Sending open firewall"), std::string::npos) << r.log;
  EXPECT_NE(platform::WaitReadable(listener, 50), 1) << "the refused target was probed";
}

TEST_F(FirewallLoopbackTest, UdpAnswersCountOnlyWithTheExpectedReplyAndNeverOverrun) {
  TestServer server;
  ASSERT_TRUE(server.Start({"--firewall-target", "127.0.0.2"}));
  UdpStandIn wrong("127.0.0.2", {"nope"});
  // Ten answers to each of two probes: only two slots exist.
  UdpStandIn flood("127.0.0.2", std::vector<std::string>(10, "PONG here"));
  const RunResult r = RunTest(server, [&](FirewallTestHandle* h) {
    AddFirewallPortGroupFull(h, kFirewallUdp, wrong.port(), 0, 1, 300, 0, "127.0.0.2", "ping",
                             "pong");
    AddFirewallPortGroupFull(h, kFirewallUdp, flood.port(), 0, 2, 300, 0, "127.0.0.2", "ping",
                             "pong");
  });
  ASSERT_EQ(r.state, kStateComplete) << r.log;
  EXPECT_EQ(Result(wrong.port(), kFirewallUdp), 0);
  EXPECT_EQ(Result(flood.port(), kFirewallUdp), 1);
  EXPECT_EQ(h_->groups[1]->times.size(), 2u);
  EXPECT_EQ(r.open, 1);
  EXPECT_EQ(r.blocked, 1);
}

TEST_F(FirewallLoopbackTest, RefusedAndSilentPortsAreBlocked) {
  TestServer server;
  ASSERT_TRUE(server.Start({"--firewall-target", "127.0.0.2"}));
  // Nothing listens on 127.0.0.2 at these ports: TCP is refused, UDP silent.
  const int port = platform::FreeLoopbackPort();
  const RunResult r = RunTest(server, [&](FirewallTestHandle* h) {
    AddFirewallPortGroupEx(h, kFirewallTcp, port, port + 4, 3, 400, 0, "127.0.0.2");
    AddFirewallPortGroupEx(h, kFirewallUdp, port, 0, 1, 400, 0, "127.0.0.2");
  });
  ASSERT_EQ(r.state, kStateComplete) << r.log;
  EXPECT_EQ(r.blocked, 6);
  EXPECT_EQ(h_->groups[0]->blocked_list,
            std::to_string(port) + ":" + std::to_string(port + 4) + ",");
}

// A stand-in server that grants tickets and answers the open-port request
// with `status` and `body`, but never opens anything.
class LyingServer {
 public:
  LyingServer(std::string status, std::string body)
      : http_([status, body](const testutil::RecordedRequest& r, auto& c) {
          const std::string line = r.request_line();
          std::string reply = "kvr.version=5.67\n";
          std::string answer_status = "200 OK";
          if (line.find("ticket") != std::string::npos) reply = "1,0\n";
          if (line.find("openport") != std::string::npos) {
            reply = body;
            answer_status = status;
          }
          c.Send(testutil::LoopbackHttpServer::Response(answer_status, "Connection: close\r\n",
                                                        reply));
        }) {}
  std::string Text() const { return "127.0.0.1:" + std::to_string(http_.port()); }
  size_t open_requests() {
    size_t n = 0;
    for (const auto& r : http_.requests())
      n += r.request_line().find("openport") != std::string::npos;
    return n;
  }

 private:
  testutil::LoopbackHttpServer http_;
};

TEST_F(FirewallLoopbackTest, AServerThatFailsOrNeverOpensThePortLeavesItBlocked) {
  const struct {
    const char* name;
    const char* status;
    const char* body;
    const char* log;
    const char* never_logged;  // of the answer: the audit shows outcomes, not bytes
  } cases[] = {
      {"accepts but never listens", "200 OK", "status=ok", "FirewallTest: to TCP port", ""},
      {"refuses", "200 OK", "error=busy", "Open firewall test port: error=busy", ""},
      {"fails", "500 Internal Server Error", "", "Open firewall test port failed", ""},
      {"another service's banner", "200 OK", "SSH-2.0-OpenSSH_9.2p1 secret",
       "Open firewall test port: refused\n", "SSH-2.0"},
      {"a reason with more behind it", "200 OK", "error=busy\r\nroot:x:0:0:root",
       "Open firewall test port: error=busy\n", "root:x"},
  };
  for (const auto& c : cases) {
    LyingServer server(c.status, c.body);
    ClearServerConfigCache();
    const int port = platform::FreeLoopbackPort();
    ScopedLogCapture log;
    FirewallTestHandle* h = nullptr;
    ASSERT_EQ(CreateFirewallTest(&h, server.Text().c_str(), nullptr, 0), 0);
    AddFirewallPortGroupFull(h, kFirewallTcp, port, 0, 1, 300, 0, nullptr, nullptr, nullptr);
    AddFirewallPortGroupFull(h, kFirewallUdp, port, 0, 1, 300, 0, nullptr, nullptr, nullptr);
    ASSERT_EQ(StartFirewallTest(h, 1), 0);
    int state = 0;
    int open = -1;
    int blocked = -1;
    GetFirewallTestState(h, &state);
    GetFirewallOpenCount(h, &open);
    GetFirewallBlockedCount(h, &blocked);
    EXPECT_EQ(state, kStateComplete) << c.name;
    EXPECT_EQ(open, 0) << c.name;
    EXPECT_EQ(blocked, 2) << c.name;
    EXPECT_EQ(server.open_requests(), 2u) << c.name;
    EXPECT_NE(log.Text().find(c.log), std::string::npos) << c.name << "\n" << log.Text();
    if (*c.never_logged != '\0') {
      EXPECT_EQ(log.Text().find(c.never_logged), std::string::npos) << c.name;
    }
    DestroyFirewallTest(h);
  }
}

// The query values of an open-port request line.
std::string QueryValue(const std::string& line, const std::string& name) {
  const size_t at = line.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  return line.substr(start, line.find_first_of("& ", start) - start);
}

std::vector<int> Ports(const std::string& list) {
  std::vector<int> out;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(pos, end - pos);
    const size_t dash = item.find('-');
    const int first = std::stoi(item.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
    for (int p = first; p <= last; ++p) out.push_back(p);
    pos = end + 1;
  }
  return out;
}

// A stand-in server that announces a share of `share` ports and answers the
// several-port form with `several` (given the asked ports), the single form
// with "status=ok"; it opens nothing, so every probe is refused.
class BatchServer {
 public:
  BatchServer(int share, std::function<std::string(const std::vector<int>&)> several)
      : http_([share, several](const testutil::RecordedRequest& r, auto& c) {
          const std::string line = r.request_line();
          std::string reply = "kvr.version=5.67\nfirewall.batch=" + std::to_string(share) + "\n";
          if (line.find("ticket") != std::string::npos) reply = "1,0\n";
          if (line.find("openport") != std::string::npos) {
            const std::string ports = QueryValue(line, "ports");
            reply = ports.empty() ? "status=ok" : several(Ports(ports));
          }
          c.Send(testutil::LoopbackHttpServer::Response("200 OK", "Connection: close\r\n", reply));
        }) {}
  std::string Text() const { return "127.0.0.1:" + std::to_string(http_.port()); }
  std::vector<std::string> open_requests() {
    std::vector<std::string> out;
    for (const auto& r : http_.requests()) {
      if (r.request_line().find("openport") != std::string::npos) out.push_back(r.request_line());
    }
    return out;
  }

 private:
  testutil::LoopbackHttpServer http_;
};

TEST_F(FirewallLoopbackTest, BatchesStayWithinTheShareAndGiveBackWhatIsProbed) {
  BatchServer server(4, [](const std::vector<int>& ports) {
    std::string body;
    for (int p : ports)
      body += std::to_string(p) + (p % 3 == 0 ? ":error=inuse\n" : ":status=ok\n");
    return body;
  });
  ClearServerConfigCache();
  const int first = 40000 + platform::FreeLoopbackPort() % 1000;
  ScopedLogCapture log;
  ASSERT_EQ(CreateFirewallTest(&h_, server.Text().c_str(), nullptr, 0), 0);
  AddFirewallPortGroupEx(h_, kFirewallTcp, first, first + 19, 1, 300, 0, nullptr);
  AddFirewallPortGroupEx(h_, kFirewallUdp, first, first + 4, 1, 200, 0, nullptr);
  ASSERT_EQ(StartFirewallTest(h_, 1), 0);
  int state = 0;
  GetFirewallTestState(h_, &state);
  ASSERT_EQ(state, kStateComplete) << log.Text();
  int blocked = 0;
  GetFirewallBlockedCount(h_, &blocked);
  EXPECT_EQ(blocked, 25);
  // Replaying the requests: what the agent holds on the server (accepted,
  // not yet given back) never exceeds the share, and every port is asked
  // for once.
  std::set<int> held;
  std::vector<int> asked;
  for (const std::string& line : server.open_requests()) {
    for (int p : Ports(QueryValue(line, "done"))) EXPECT_EQ(held.erase(p), 1u) << line;
    const std::vector<int> ports = Ports(QueryValue(line, "ports"));
    ASSERT_FALSE(ports.empty()) << line;
    for (int p : ports) {
      asked.push_back(p);
      if (p % 3 != 0) held.insert(p);
    }
    EXPECT_LE(held.size(), 4u) << line;
  }
  EXPECT_EQ(asked.size(), 25u);
  EXPECT_NE(log.Text().find("Open firewall test port: error=inuse"), std::string::npos);
}

TEST_F(FirewallLoopbackTest, AServerThatRefusesTheBatchFormIsAskedPortByPort) {
  BatchServer server(8, [](const std::vector<int>&) { return std::string("error=port"); });
  ClearServerConfigCache();
  const int first = 40000 + platform::FreeLoopbackPort() % 1000;
  ScopedLogCapture log;
  ASSERT_EQ(CreateFirewallTest(&h_, server.Text().c_str(), nullptr, 0), 0);
  AddFirewallPortGroupEx(h_, kFirewallTcp, first, first + 5, 1, 300, 0, nullptr);
  ASSERT_EQ(StartFirewallTest(h_, 1), 0);
  int state = 0;
  GetFirewallTestState(h_, &state);
  ASSERT_EQ(state, kStateComplete) << log.Text();
  const auto requests = server.open_requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_NE(requests[0].find("ports="), std::string::npos);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(QueryValue(requests[i], "port"), std::to_string(first + static_cast<int>(i) - 1));
  }
  // Accepted one by one and probed: nothing listens, so each is blocked.
  for (int p = first; p <= first + 5; ++p) {
    EXPECT_NE(log.Text().find("FirewallTest: to TCP port " + std::to_string(p)), std::string::npos);
  }
}

TEST_F(FirewallLoopbackTest, TheServerOpensAWholeGroupInBatches) {
  TestServer server;
  ASSERT_TRUE(server.Start({"--firewall-client-ports", "8"}));
  // A run of ports nobody else holds, below the kernel's ephemeral range
  // (32768 and up) so that the connections of tests running beside this one
  // cannot be given one of them between this check and the server's bind.
  int first = 0;
  for (int attempt = 0; attempt < 20 && first == 0; ++attempt) {
    const int base = 20000 + (platform::FreeLoopbackPort() % 12000);
    bool free = true;
    for (int p = base; p < base + 30 && free; ++p) {
      for (const auto type : {platform::SocketType::kStream, platform::SocketType::kDatagram}) {
        Socket s = Socket::Open(platform::Family::kIPv4, type);
        free = free && s.Bind(*SockAddr::Parse("127.0.0.1", static_cast<uint16_t>(p))) == 0;
      }
    }
    if (free) first = base;
  }
  ASSERT_NE(first, 0);
  const RunResult r = RunTest(server, [&](FirewallTestHandle* h) {
    AddFirewallPortGroupEx(h, kFirewallTcp, first, first + 29, 2, 1000, 0, nullptr);
    AddFirewallPortGroupEx(h, kFirewallUdp, first, first + 9, 1, 1000, 0, nullptr);
  });
  ASSERT_EQ(r.state, kStateComplete) << r.log;
  EXPECT_EQ(r.open, 40) << r.log;
  EXPECT_EQ(r.blocked, 0);
  for (int p = first; p < first + 30; ++p) EXPECT_EQ(Result(p, kFirewallTcp), 1) << p;
  for (int p = first; p < first + 10; ++p) EXPECT_EQ(Result(p, kFirewallUdp), 1) << p;
}

}  // namespace
}  // namespace ombrel::engine
