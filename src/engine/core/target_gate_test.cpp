// The target gate: what a run's policy lets through, names resolved once per
// run, redirects and the forward proxy, and how a refusal ends the run.

#include "engine/core/target_gate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/agent_log.h"
#include "base/log_path_test_util.h"
#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/handle.h"
#include "engine/core/http_client.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/run_context.h"

namespace ombrel::engine {
namespace {

using platform::SockAddr;
using testutil::LoopbackHttpServer;
using testutil::RecordedRequest;

SockAddr Address(const char* ip, uint16_t port = 0) {
  return *SockAddr::Parse(ip, port);
}

RunContextRef RunWith(bool public_only, bool local_network) {
  RunContextRef run = NewRunContext();
  run->target_policy = {public_only, local_network, "https://site.example"};
  return run;
}

void Collect(const char* data, int length, void* user, const HttpResponse*) {
  static_cast<std::string*>(user)->append(data, static_cast<size_t>(length));
}

// A listening socket on another loopback address than the stand-in servers:
// whether anything connected to it tells whether a refused target was
// reached after all.
class Tripwire {
 public:
  explicit Tripwire(const char* ip) {
    socket_ = platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kStream);
    socket_.SetReuseAddress(true);
    socket_.Bind(Address(ip));
    socket_.Listen(8);
    socket_.SetNonBlocking(true);
    port_ = socket_.LocalAddress()->port();
  }
  int port() const { return port_; }
  bool Touched() { return platform::WaitReadable(socket_, 50) == 1; }

 private:
  platform::Socket socket_;
  int port_ = 0;
};

class TargetGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetAgentLogPath(base::TestLogPath());
    SetConfigDirectory(nullptr);
    ASSERT_EQ(SetEngineLogSize(1 << 20), 0);
  }
  void TearDown() override { SetProxySettings("", 0, "", ""); }
};

TEST_F(TargetGateTest, PolicyDecidesWhichClassesPass) {
  struct Case {
    const char* name;
    bool public_only;
    bool local_network;
    const char* address;
    bool allowed;
  } cases[] = {
      {"a local program reaches loopback", false, false, "127.0.0.1", true},
      {"a local program reaches the LAN", false, false, "192.168.1.1", true},
      {"a web page reaches a public address", true, false, "93.184.216.34", true},
      {"a web page does not reach loopback", true, false, "127.0.0.1", false},
      {"nor the LAN", true, false, "10.1.2.3", false},
      {"nor a mapped LAN address", true, false, "::ffff:192.168.0.1", false},
      {"nor the unspecified address, which is this machine", true, false, "0.0.0.0", false},
      {"nor the broadcast address", true, false, "255.255.255.255", false},
      {"a site allowed the local network reaches the LAN", true, true, "192.168.1.1", true},
      {"and broadcasts", true, true, "255.255.255.255", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunContextRef run = RunWith(c.public_only, c.local_network);
    ScopedRun attached(run);
    EXPECT_EQ(TargetAllowed(Address(c.address, 80)), c.allowed);
    EXPECT_EQ(TargetRefused(), !c.allowed);
    const std::string log = CurrentCaptureText();
    EXPECT_EQ(log.find(std::string("Target ") + c.address + " refused") != std::string::npos,
              !c.allowed)
        << log;
  }
}

TEST_F(TargetGateTest, RefusalNamesAddressClassAndOriginInBothLogs) {
  ScopedRun attached(RunWith(true, false));
  EXPECT_FALSE(TargetAllowed(Address("172.16.5.4", 22)));
  const std::string line =
      "Target 172.16.5.4 refused: private address; the page of https://site.example may reach "
      "public addresses only\n";
  EXPECT_NE(CurrentCaptureText().find(line), std::string::npos) << CurrentCaptureText();
  std::ifstream agent_log(base::AgentLogPath());
  std::string agent_text((std::istreambuf_iterator<char>(agent_log)),
                         std::istreambuf_iterator<char>());
  EXPECT_NE(agent_text.find(line), std::string::npos) << agent_text;
}

// A name that resolves to a refused address is refused like the address,
// and nothing connects.
TEST_F(TargetGateTest, NamesAreCheckedAtTheAddressTheyResolveTo) {
  LoopbackHttpServer server([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "reached"));
  });
  ScopedRun attached(RunWith(true, false));
  SockAddr address;
  EXPECT_EQ(ResolveTarget("localhost", server.port(), &address), TargetLookup::kRefused);
  EXPECT_EQ(ResolveName("localhost", server.port(), &address), 0);
  EXPECT_EQ(TcpConnect("localhost", server.port()), nullptr);
  std::string body;
  EXPECT_EQ(HttpGet("localhost", server.port(), "/", &Collect, &body), 0);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(TargetRefused());
}

// A run keeps the first address of each name: a name's servers cannot turn
// it towards another host once it was checked (or confirmed the site).
TEST_F(TargetGateTest, ARunResolvesEachNameOnce) {
  RunContextRef run = RunWith(true, false);
  ScopedRun attached(run);
  // As if the run had resolved them before; no name server knows them.
  ASSERT_TRUE(run->names.Pin("tests.example", Address("93.184.216.34")));
  ASSERT_TRUE(run->names.Pin("rebound.example", Address("192.168.1.1")));

  SockAddr address;
  ASSERT_EQ(ResolveTarget("Tests.Example:8080", 81, &address), TargetLookup::kResolved);
  EXPECT_EQ(address.ToString(), "93.184.216.34:81");
  EXPECT_EQ(ResolveTarget("rebound.example", 80, &address), TargetLookup::kRefused);
  // A second pin of a name keeps the first address.
  EXPECT_EQ(run->names.Pin("tests.example", Address("8.8.8.8"))->ip(), "93.184.216.34");

  // Without a run of its own a thread resolves anew each time.
  ScopedRun detached(nullptr);
  EXPECT_EQ(ResolveTarget("tests.example", 80, &address), TargetLookup::kUnresolved);
}

TEST_F(TargetGateTest, ARunHoldsABoundedNumberOfNames) {
  RunContextRef run = NewRunContext();
  for (size_t i = 0; i < PinnedNames::kMaxNames; ++i) {
    ASSERT_TRUE(run->names.Pin("n" + std::to_string(i) + ".example", Address("8.8.8.8")));
  }
  EXPECT_FALSE(run->names.Pin("one-more.example", Address("8.8.8.8")));
  EXPECT_TRUE(run->names.Pin("n0.example", Address("8.8.8.8")));
}

// A test server the page may reach redirects to an address it may not: the
// redirect is not followed.
TEST_F(TargetGateTest, RedirectsToRefusedAddressesAreNotFollowed) {
  Tripwire inside("127.0.0.2");
  const std::string targets[] = {
      "http://127.0.0.2:" + std::to_string(inside.port()) + "/next",
      "http://inside.example:" + std::to_string(inside.port()) + "/next",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    LoopbackHttpServer server([&](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
      c.Send(LoopbackHttpServer::Response("302 Found", "Location: " + target + "\r\n", ""));
    });
    ScopedPublicForTest stand_in({Address("127.0.0.1")});
    RunContextRef run = RunWith(true, false);
    ASSERT_TRUE(run->names.Pin("inside.example", Address("127.0.0.2")));
    ScopedRun attached(run);
    std::string body;
    HttpGetUrl("127.0.0.1", server.port(), "/start", &Collect, &body, 1, nullptr, 0);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(TargetRefused());
    EXPECT_FALSE(inside.Touched());
  }
}

// Through a proxy, the proxy would resolve the name again: a run that
// checks its targets resolves it itself and asks the proxy for the checked
// address, and never reaches the proxy for a refused one.
TEST_F(TargetGateTest, ThroughAProxyTheCheckedAddressIsAskedFor) {
  LoopbackHttpServer proxy([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "via proxy"));
  });
  SetProxySettings("127.0.0.1", proxy.port(), "", "");
  RunContextRef run = RunWith(true, false);
  ASSERT_TRUE(run->names.Pin("tests.example", Address("93.184.216.34")));
  ASSERT_TRUE(run->names.Pin("lan.example", Address("192.168.1.20")));
  ScopedRun attached(run);

  std::string body;
  EXPECT_EQ(HttpGet("tests.example:8080", "/spindra/x", &Collect, &body), 200);
  EXPECT_EQ(body, "via proxy");
  EXPECT_EQ(HttpGet("lan.example", "/spindra/x", &Collect, &body), 0);
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line(), "GET http://93.184.216.34:8080/spindra/x HTTP/1.1");
  EXPECT_EQ(requests[0].Header("Host"), "tests.example");

  // A local program's request names the host and leaves it to the proxy.
  ScopedRun local(NewRunContext());
  EXPECT_EQ(HttpGet("tests.example:8080", "/spindra/y", &Collect, &body), 200);
  EXPECT_EQ(proxy.requests().back().request_line(),
            "GET http://tests.example:8080/spindra/y HTTP/1.1");
}

struct FakeHandle : HandleHeader {
  std::atomic<int32_t> State{kStateInitialising};
};

// Whatever a kind makes of a refusal (a name that did not resolve, a server
// that could not be reached, a part it skips and completes without), the
// run ends as forbidden.
TEST_F(TargetGateTest, ARunWithARefusedTargetEndsForbidden) {
  struct Case {
    const char* name;
    bool refused;
    int fail_with;  // 0: the kind completes
    int state;
    int error;
  } cases[] = {
      {"a failure after a refusal", true, kErrDnsFailed, kStateFailed, kErrForbidden},
      {"a completion after a refusal", true, 0, kStateFailed, kErrForbidden},
      {"a failure without one keeps its code", false, kErrDnsFailed, kStateFailed, kErrDnsFailed},
      {"a completion without one completes", false, 0, kStateComplete, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHandle h;
    h.run = RunWith(true, false);
    h.run->target_refused.store(c.refused);
    if (c.fail_with != 0) {
      FailHandle(&h, c.fail_with);
    } else {
      PublishState(&h, kStateComplete);
    }
    EXPECT_EQ(LoadState(h.State), c.state);
    EXPECT_EQ(h.LastError.load(), c.error);
    EXPECT_EQ(h.run->last_error.load(), c.error);
  }
  ScopedRun attached(RunWith(true, false));
  ActiveRun().target_refused.store(true);
  FakeHandle h;
  FailState(h.State, kErrServerUnreachable);
  EXPECT_EQ(GetLastTestError(), kErrForbidden);
}

}  // namespace
}  // namespace ombrel::engine
