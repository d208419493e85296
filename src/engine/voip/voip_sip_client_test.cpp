#include "engine/voip/voip_sip_client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "engine/speed/log_capture_test_util.h"
#include "engine/voip/voip_server_test_util.h"
#include "platform/socket.h"
#include "protocol/voip_wire.h"
#include "testserver/sip_answer.h"

namespace ombrel::engine::voip {
namespace {

namespace vw = protocol::voip;
using platform::Family;
using platform::SockAddr;
using platform::Socket;
using platform::SocketType;

constexpr uint32_t kLoopback = 0x7F000001;

SipPlan PlanFor(uint16_t sip_port, bool udp) {
  SipPlan p;
  p.host = "127.0.0.1";
  p.sip_port = sip_port;
  p.media_port = 4000;
  p.udp = udp;
  p.do_register = p.do_invite = p.do_bye = true;
  p.answer_timeout_ms = 2000;
  p.connect_timeout_ms = 2000;
  return p;
}

TEST(VoipSipClient, AllThreeExchangesAgainstTheReferenceServer) {
  testutil::VoipTestServer server;
  ASSERT_TRUE(server.Start());
  for (const bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    ScopedLogCapture log;
    const std::atomic<int> stop{0};
    SipPlan plan = PlanFor(server.options().voip.sip_port, udp);
    plan.seen_address = kLoopback;
    const SipTestResult r = RunSipTest(plan, stop);
    EXPECT_TRUE(r.socket_open);
    EXPECT_GE(r.register_ms, 0) << log.Text();
    EXPECT_GE(r.invite_ms, 0) << log.Text();
    EXPECT_GE(r.bye_ms, 0) << log.Text();
    EXPECT_EQ(r.alg, 0) << log.Text();
    EXPECT_FALSE(r.via_own_port);
    EXPECT_EQ(r.local_address, kLoopback);
    EXPECT_NE(r.local_port, 0);
    // Each method is challenged once: the first request carries CSeq 0, its
    // repeat 1, and so on up to the BYE's repeat.
    EXPECT_EQ(r.cseq, 5);
    const std::string text = log.Text();
    EXPECT_NE(text.find("SIP response: 407\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SIP sending: BYE\r\n"), std::string::npos) << text;
  }
}

TEST(VoipSipClient, NothingToRunOpensNoSocket) {
  ScopedLogCapture log;
  const std::atomic<int> stop{0};
  SipPlan plan = PlanFor(5060, true);
  plan.do_register = plan.do_invite = plan.do_bye = false;
  const SipTestResult r = RunSipTest(plan, stop);
  EXPECT_FALSE(r.socket_open);
  EXPECT_EQ(r.alg, -1);
  EXPECT_EQ(r.register_ms, -1);
  EXPECT_NE(log.Text().find("Not doing SIP tests\n"), std::string::npos);
}

TEST(VoipSipClient, TcpWithoutListenerGivesNoVerdict) {
  ScopedLogCapture log;
  const std::atomic<int> stop{0};
  const SipTestResult r =
      RunSipTest(PlanFor(testserver::testutil::FreePort(SocketType::kStream), false), stop);
  EXPECT_FALSE(r.socket_open);
  EXPECT_EQ(r.alg, -1);
  EXPECT_EQ(r.invite_ms, -1);
  EXPECT_NE(log.Text().find("Failed to connect to SIP socket\n"), std::string::npos);
}

// A UDP peer that answers like the reference server, but, like a NAT's SIP
// helper, sends the answers of a flow (a source port) to the port the flow's
// first Via named, for as long as the flow lasts: they arrive only when that
// Via named the port the request came from. `silent` drops everything.
class ViaPortPeer {
 public:
  explicit ViaPortPeer(bool silent) : silent_(silent) {
    socket_ = Socket::Open(Family::kIPv4, SocketType::kDatagram);
    socket_.Bind(SockAddr::Loopback(Family::kIPv4, 0));
    port_ = socket_.LocalAddress()->port();
    thread_ = std::thread([this] { Run(); });
  }
  ~ViaPortPeer() {
    done_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    std::array<char, 2048> buffer{};
    testserver::SipResponder responder(false);
    while (!done_) {
      if (platform::WaitReadable(socket_, 50) <= 0) continue;
      SockAddr from;
      const long n = socket_.RecvFrom(buffer.data(), buffer.size(), &from);
      if (n <= 0 || silent_) continue;
      vw::SipReader reader;
      reader.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
      reader.FinishDatagram();
      const auto request = reader.Next();
      if (!request) continue;
      const auto via = request->Header("Via");
      if (!via) continue;
      const std::string own = ":" + std::to_string(from.port()) + ";";
      const bool names_own = via->find(own) != std::string_view::npos;
      // The first request of a flow decides where all its answers go.
      if (!first_via_named_own_.emplace(from.port(), names_own).first->second) continue;
      testserver::SipOrigin origin;
      origin.peer = "127.0.0.1:" + std::to_string(from.port());
      origin.request_size = static_cast<size_t>(n);
      const std::string answer = responder.Answer(*request, origin, 0);
      socket_.SendTo(answer.data(), answer.size(), from);
    }
  }

  bool silent_;
  std::map<uint16_t, bool> first_via_named_own_;
  Socket socket_;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(VoipSipClient, UdpAnswersRedirectedByTheViaPort) {
  struct Case {
    const char* name;
    bool silent;
    uint32_t seen_address;
    int32_t alg;
    bool answered;
  };
  const Case cases[] = {
      // Answers reach only the socket's own port, and the server sees another
      // address: a helper on the path redirects them.
      {"behind a NAT", false, 0x0A000001, 1, true},
      // The same without a NAT in sight: the echo alone decides.
      {"no NAT", false, kLoopback, 0, true},
      {"NAT unknown", false, 0, 0, true},
      // Nothing answers at all: nothing can be said.
      {"silent", true, 0x0A000001, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViaPortPeer peer(c.silent);
    ScopedLogCapture log;
    const std::atomic<int> stop{0};
    SipPlan plan = PlanFor(peer.port(), true);
    plan.do_bye = false;
    plan.seen_address = c.seen_address;
    plan.answer_timeout_ms = 300;
    const SipTestResult r = RunSipTest(plan, stop);
    EXPECT_TRUE(r.via_own_port);
    EXPECT_EQ(r.alg, c.alg) << log.Text();
    EXPECT_EQ(r.register_ms >= 0, c.answered) << log.Text();
    // Once the own port was needed, the INVITE names it from the start.
    EXPECT_EQ(r.invite_ms >= 0, c.answered) << log.Text();
    EXPECT_EQ(r.cseq, 2);
  }
}

}  // namespace
}  // namespace ombrel::engine::voip
