// The latency endpoint: both echoes of a server on loopback, driven by
// plain sockets.

#include "testserver/latency_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "platform/clock.h"
#include "platform/loopback_client_test_util.h"
#include "platform/socket.h"
#include "protocol/latency_wire.h"
#include "testserver/server.h"

namespace ombrel::testserver {
namespace {

namespace lw = protocol::latency;
using Client = platform::testing_support::LoopbackClient;

class LatencyServiceTest : public ::testing::Test {
 protected:
  void Start(Options o, platform::Clock& clock = platform::SystemClock()) {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_ = platform::MakeTempDir(std::string("ombrel-latency-") +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-");
    std::filesystem::remove_all(dir_);
    o.addr = "127.0.0.1";
    o.http_port = o.download_port = o.upload_port = o.capacity.port = 0;
    o.data_dir = dir_.string();
    o.web_dir = dir_.string();
    server_ = std::make_unique<Server>(std::move(o), clock);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string Config() {
    Client c(server_->http_port());
    c.Send(
        "GET /spindra/SpindraServer/kvr HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return c.ReadAll(3000);
  }
  uint16_t UdpPort() {
    const std::string config = Config();
    const size_t at = config.find("latency.udpport=");
    if (at == std::string::npos) return 0;
    return static_cast<uint16_t>(std::stoi(config.substr(at + 16)));
  }
  // An echo opened with its request; the answer head is read.
  std::unique_ptr<Client> Echo(std::string* head = nullptr) {
    auto c = std::make_unique<Client>(server_->http_port());
    c->Send("GET /spindra/latency HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string got;
    c->Read(lw::kEchoHead.size(), &got);
    if (head) *head = got;
    return c;
  }

  std::filesystem::path dir_;
  platform::FakeClock fake_clock_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(LatencyServiceTest, TheConfigurationNamesTheEndpointOnlyWhenTheServerHasIt) {
  Start(Options{});
  const std::string config = Config();
  EXPECT_NE(config.find("\nlatency.version=1\n"), std::string::npos) << config;
  EXPECT_NE(UdpPort(), 0);
  server_->Stop();
  thread_.join();
  server_.reset();

  Options off;
  off.latency.enabled = false;
  Start(off);
  EXPECT_EQ(Config().find("latency."), std::string::npos);
  Client c(server_->http_port());
  c.Send("GET /spindra/latency HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadAll(3000).substr(0, 12), "HTTP/1.1 404");
}

TEST_F(LatencyServiceTest, TheTcpEchoAnswersEachLineAndEndsOnAnythingElse) {
  Start(Options{});
  std::string head;
  auto echo = Echo(&head);
  EXPECT_EQ(head, lw::kEchoHead);
  for (uint32_t seq : {0u, 1u, 4294967295u}) {
    const std::string line = lw::FormatTcpProbe(seq);
    echo->Send(line);
    std::string back;
    ASSERT_TRUE(echo->Read(line.size(), &back));
    EXPECT_EQ(back, line);
  }
  // Pieces make one line; two lines in one send are both answered.
  echo->Send("p1");
  echo->Send("2\np13\n");
  std::string back;
  ASSERT_TRUE(echo->Read(8, &back));
  EXPECT_EQ(back, "p12\np13\n");

  const struct {
    const char* what;
    std::string send;
  } bad[] = {
      {"not a probe", "hello\n"},
      {"a line too long", std::string(40, '7')},
      {"more lines in a second than an agent sends",
       [] {
         std::string many;
         for (int i = 0; i < 60; ++i) many += lw::FormatTcpProbe(static_cast<uint32_t>(i));
         return many;
       }()},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    auto e = Echo();
    e->Send(c.send);
    std::string before;
    EXPECT_TRUE(e->ClosedWithin(3000, &before));
    // Never more back than was sent.
    EXPECT_LE(before.size(), c.send.size());
  }
}

TEST_F(LatencyServiceTest, OneAddressHoldsOnlyItsShareOfEchoes) {
  Options o;
  o.latency.max_echoes_per_address = 2;
  Start(o);
  auto a = Echo();
  auto b = Echo();
  std::string head;
  auto refused = Echo(&head);
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 503");
  // Ending one makes room for the next.
  a->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto again = Echo(&head);
  EXPECT_EQ(head, lw::kEchoHead);
}

TEST_F(LatencyServiceTest, AnEchoEndsWhenSilentOrPastItsTimeLimit) {
  Options o;
  o.limits.data_idle_timeout_ms = 5000;
  o.latency.max_echo_ms = 20000;
  Start(o, fake_clock_);
  auto step = [&](int64_t ms) {
    fake_clock_.Advance(ms);
    server_->ClockMoved();
  };
  auto silent = Echo();
  step(4900);
  EXPECT_FALSE(silent->ClosedWithin(50));
  step(100);
  EXPECT_TRUE(silent->ClosedWithin(3000));

  // A busy echo still ends at its time limit.
  auto busy = Echo();
  for (int i = 0; i < 19; ++i) {
    busy->Send(lw::FormatTcpProbe(static_cast<uint32_t>(i)));
    std::string back;
    ASSERT_TRUE(busy->Read(lw::FormatTcpProbe(static_cast<uint32_t>(i)).size(), &back));
    step(1000);
  }
  EXPECT_FALSE(busy->ClosedWithin(50));
  step(1000);
  EXPECT_TRUE(busy->ClosedWithin(3000));
}

class UdpClient {
 public:
  explicit UdpClient(const char* source = "127.0.0.1") {
    socket_ = platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
    socket_.Bind(*platform::SockAddr::Parse(source, 0));
  }
  void Send(std::span<const uint8_t> d, uint16_t port) {
    socket_.SendTo(d.data(), d.size(), platform::SockAddr::Loopback(platform::Family::kIPv4, port));
  }
  // The next datagram within timeout_ms; empty when none.
  std::vector<uint8_t> Next(int timeout_ms = 1000) {
    if (platform::WaitReadable(socket_.fd(), timeout_ms) <= 0) return {};
    std::vector<uint8_t> d(2048);
    const long n = socket_.RecvFrom(d.data(), d.size(), nullptr);
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return d;
  }

 private:
  platform::Socket socket_;
};

TEST_F(LatencyServiceTest, TheUdpEchoAnswersProbesOnlyAndNeverWithMore) {
  Start(Options{});
  const uint16_t port = UdpPort();
  ASSERT_NE(port, 0);
  UdpClient client;
  const lw::Probe probe{7, 123456789};
  const auto request = lw::EncodeRequest(probe);
  std::vector<uint8_t> padded(request.begin(), request.end());
  padded.resize(lw::kMaxProbeSize, 0x55);
  for (const std::vector<uint8_t>& d :
       {std::vector<uint8_t>(request.begin(), request.end()), padded}) {
    client.Send(d, port);
    const std::vector<uint8_t> answer = client.Next();
    ASSERT_EQ(answer.size(), d.size());
    EXPECT_EQ(lw::ParseAnswer(answer), probe);
  }
  // Neither an answer nor anything else is answered.
  const std::vector<uint8_t> answer = lw::AnswerTo(request);
  client.Send(answer, port);
  const std::vector<uint8_t> junk = {'G', 'E', 'T', ' ', '/'};
  client.Send(junk, port);
  std::vector<uint8_t> large(request.begin(), request.end());
  large.resize(1400, 0);
  client.Send(large, port);
  EXPECT_TRUE(client.Next(300).empty());
}

TEST_F(LatencyServiceTest, PastItsShareAnAddressIsToldOnceAndOthersStillAnswered) {
  Options o;
  o.latency.udp_answers_per_address = 3;
  Start(o);
  const uint16_t port = UdpPort();
  UdpClient busy;
  // Sent at once, well inside one second (a second boundary on the way
  // would start a new share; then the count is only larger).
  for (uint32_t i = 0; i < 8; ++i) busy.Send(lw::EncodeRequest({i, 0}), port);
  int answers = 0;
  int refusals = 0;
  for (std::vector<uint8_t> d = busy.Next(); !d.empty(); d = busy.Next(300)) {
    EXPECT_EQ(d.size(), lw::kProbeSize);
    if (lw::ParseAnswer(d)) ++answers;
    if (lw::ParseRefusal(d)) ++refusals;
  }
  EXPECT_GE(answers, 3);
  EXPECT_LE(answers, 6);
  EXPECT_GE(refusals, 1);
  EXPECT_LE(answers + refusals, 8);
  UdpClient other("127.0.0.2");
  other.Send(lw::EncodeRequest({1, 0}), port);
  EXPECT_TRUE(lw::ParseAnswer(other.Next()));
}

}  // namespace
}  // namespace ombrel::testserver
