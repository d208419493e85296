#include "agent/agent.h"

#include <gtest/gtest.h>

#include "base/log_path_test_util.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/agent_log.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/wait_until_test_util.h"
#include "server/listeners.h"
#include "server/websocket_test_util.h"

namespace ombrel::agent {

using base::AgentLogPath;
using base::SetAgentLogPath;
using base::TestLogPath;
namespace {

using platform::Family;
using platform::SockAddr;
using platform::Socket;
using platform::testing_support::WaitUntil;

class RecordingHandler : public server::MessageHandler {
 public:
  void HandleRoutedMessage(const std::string& routed) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(routed);
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

int FreePortOnBothFamilies() {
  for (;;) {
    Socket s4 = Socket::Open(Family::kIPv4, platform::SocketType::kStream);
    s4.Bind(SockAddr::Loopback(Family::kIPv4, 0));
    int port = s4.LocalAddress()->port();
    Socket s6 = Socket::Open(Family::kIPv6, platform::SocketType::kStream);
    if (s6.Bind(SockAddr::Loopback(Family::kIPv6, static_cast<uint16_t>(port))) == 0 &&
        Socket::Open(Family::kIPv4, platform::SocketType::kStream)
                .Bind(SockAddr::Loopback(Family::kIPv4, static_cast<uint16_t>(port + 2))) == 0)
      return port;
  }
}

Socket Connect(Family f, int port) {
  for (int i = 0; i < 100; ++i) {
    Socket s = Socket::Open(f, platform::SocketType::kStream);
    if (s.Connect(SockAddr::Loopback(f, static_cast<uint16_t>(port))) == 0) return s;
    platform::SleepMs(20);
  }
  return Socket();
}

std::string ReadSome(Socket& s, size_t want, int timeout_ms = 3000) {
  std::string out;
  int64_t deadline = platform::NowMs() + timeout_ms;
  char buf[4096];
  while (out.size() < want && platform::NowMs() < deadline) {
    if (platform::WaitReadable(s, 50) != 1) continue;
    long n = s.Recv(buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void Handshake(Socket& s) {
  std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(s.Send(req.data(), req.size()), static_cast<long>(req.size()));
  std::string answer = ReadSome(s, 129);
  ASSERT_NE(answer.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << answer;
}

void SendMaskedText(Socket& s, const std::string& text) {
  const std::string frame = server::testing_support::TextFrame(text);
  s.Send(frame.data(), frame.size());
}

TEST(AgentTest, StartsFourLoopbackListenersRoutesBothWaysAndStopsWithLiveSessions) {
  SetAgentLogPath(TestLogPath());
  auto handler = std::make_shared<RecordingHandler>();
  SetAgentDeps(AgentDeps{[handler] { return handler; }, nullptr, nullptr});
  const int port = FreePortOnBothFamilies();
  Settings().WebServerPort = port;
  ASSERT_EQ(StartSoftwareAgent(), 0);
  EXPECT_EQ(VersionText(), "5.67 (56704)");

  std::vector<std::string> ids;
  std::vector<Socket> clients;
  for (Family f : {Family::kIPv4, Family::kIPv6}) {
    SCOPED_TRACE(f == Family::kIPv4 ? "IPv4" : "IPv6");
    Socket s = Connect(f, port);
    ASSERT_TRUE(s.valid());
    Handshake(s);
    const size_t before = handler->Messages().size();
    SendMaskedText(s, "!!hello");
    WaitUntil([&] { return handler->Messages().size() != before; }, 2000);
    auto messages = handler->Messages();
    ASSERT_EQ(messages.size(), before + 1);
    const std::string& m = messages.back();
    ASSERT_EQ(m.rfind("Skt=", 0), 0u) << m;
    ASSERT_EQ(m.substr(m.find('>')), ">!!hello") << m;
    // The answer goes back to the connection that sent the message.
    ids.push_back(m.substr(4, m.find('>') - 4));
    EXPECT_TRUE(server::DeliverToListeners("Skt=" + ids.back() + ">%%reply"));
    EXPECT_EQ(ReadSome(s, 9), std::string("\x81\x07%%reply"));
    clients.push_back(std::move(s));
  }
  // Two listeners, two connections, two different ids.
  EXPECT_NE(ids[0], ids[1]);

  EXPECT_EQ(StopSoftwareAgent(), 0);
  EXPECT_FALSE(server::DeliverToListeners("Skt=" + ids[0] + ">late"));
  // Nothing listens any more.
  Socket late = Socket::Open(Family::kIPv4, platform::SocketType::kStream);
  EXPECT_NE(late.Connect(SockAddr::Loopback(Family::kIPv4, static_cast<uint16_t>(port))), 0);

  std::ifstream in(AgentLogPath());
  std::stringstream log;
  log << in.rdbuf();
  for (const char* line :
       {"Creating IPv4 WebSocket Server on port ", "Creating IPv4 WSS Server on port ",
        "Creating IPv6 WebSocket Server on port ", "Creating IPv6 WSS Server on port ",
        "StartSoftwareAgent\n", "Ombrel Version 5.67\n", "StopSoftwareAgent\n"}) {
    EXPECT_NE(log.str().find(line), std::string::npos) << line;
  }
}

TEST(AgentTest, StopWithoutStartIsHarmless) {
  EXPECT_EQ(StopSoftwareAgent(), 0);
}

}  // namespace
}  // namespace ombrel::agent

namespace ombrel::agent {
namespace {

TEST(AgentTest, OnlyTheInstallCommandTouchesTheHostsFile) {
  SetAgentLogPath(TestLogPath());
  const struct {
    const char* command;
    int updates;
  } cases[] = {{"uninstall", 0}, {"install", 1}, {"reinstall", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Settings() = AgentSettings{};
    int updates = 0;
    AgentDeps deps;
    deps.update_hosts_file = [&] { ++updates; };
    SetAgentDeps(std::move(deps));
    EXPECT_EQ(AgentThreadMain({"ombrel", c.command}), 0);
    EXPECT_EQ(updates, c.updates);
  }
  Settings() = AgentSettings{};
  SetAgentDeps({});
}

}  // namespace
}  // namespace ombrel::agent
