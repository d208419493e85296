// The firewall service in a server of this process, driven by plain sockets:
// the answers of the open-port request, what an open port does and how long,
// and the caps that keep the ports bounded.

#include "testserver/firewall_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/loopback_client_test_util.h"
#include "platform/socket.h"
#include "protocol/firewall_wire.h"
#include "testserver/server.h"

namespace ombrel::testserver {
namespace {

namespace fw = protocol::firewall;
using platform::SockAddr;
using platform::Socket;
using Client = platform::testing_support::LoopbackClient;

TEST(OpenPortBook, AClientAtItsShareGivesUpItsOldestPort) {
  OpenPortBook book(3, 2);
  const uint64_t a1 = book.Add("a");
  EXPECT_EQ(book.Admit("a").evict, 0u);
  book.Add("a");
  // At its share: admitted in exchange for its oldest port.
  const auto again = book.Admit("a");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.evict, a1);
  book.Add("b");
  // Full: a client holding nothing is refused; one holding a port trades it.
  EXPECT_FALSE(book.Admit("c").ok);
  EXPECT_TRUE(book.Admit("b").ok);
  EXPECT_NE(book.Admit("b").evict, 0u);
  book.Remove(a1);
  EXPECT_TRUE(book.Admit("c").ok);
  EXPECT_EQ(book.count("a"), 1u);
}

TEST(OpenPortBook, TheOpenTimeIsCapped) {
  Limits l;
  l.firewall_max_open_ms = 9000;
  EXPECT_EQ(GrantedOpenTime(0, l), 5000);
  EXPECT_EQ(GrantedOpenTime(-3, l), 5000);
  EXPECT_EQ(GrantedOpenTime(1200, l), 1200);
  EXPECT_EQ(GrantedOpenTime(INT64_MAX, l), 9000);
  l.firewall_max_open_ms = 100;
  EXPECT_EQ(GrantedOpenTime(0, l), 100);
}

class FirewallServiceTest : public ::testing::Test {
 protected:
  void Start(Options o) {
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("ombrel-fw-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    o.addr = "127.0.0.1";
    o.http_port = o.download_port = o.upload_port = o.capacity.port = 0;
    o.data_dir = dir_.string();
    o.web_dir = dir_.string();
    server_ = std::make_unique<Server>(std::move(o));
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
  // The body of a GET from `source`.
  std::string Get(const std::string& target, const std::string& source = "127.0.0.1") {
    Client c;
    const auto local = SockAddr::Parse(source, 0);
    const auto remote = SockAddr::Parse("127.0.0.1", server_->http_port());
    c.socket() = Socket::Open(local->family(), platform::SocketType::kStream);
    if (c.socket().Bind(*local) != 0 || c.socket().Connect(*remote) != 0) return "no connection";
    c.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const std::string r = c.ReadAll(3000);
    const size_t body = r.find("\r\n\r\n");
    return body == std::string::npos ? r : r.substr(body + 4);
  }
  std::string Ticket(const std::string& source = "127.0.0.1") {
    return Get("/spindra/SpindraServer/ticket/ra", source);
  }
  std::string Open(int port, const char* prot, int ms, const std::string& source = "127.0.0.1",
                   const std::string& extra = "") {
    return Get(std::string(fw::kOpenPortPath) + "?port=" + std::to_string(port) +
                   "&threadtimeout=" + std::to_string(ms) + "&prot=" + prot + "&ip=127.0.0.1" +
                   extra,
               source);
  }
  static bool Connects(int port) {
    Client c;
    return c.Connect("127.0.0.1", port);
  }

  std::filesystem::path dir_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// A UDP socket of the client, connected to the server's port.
struct UdpClient {
  explicit UdpClient(int port, const char* source = "127.0.0.1") {
    socket = Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
    socket.Bind(*SockAddr::Parse(source, 0));
    socket.Connect(*SockAddr::Parse("127.0.0.1", static_cast<uint16_t>(port)));
  }
  void Send(std::string_view text) { socket.Send(text.data(), text.size()); }
  // The next datagram within timeout_ms, "" when none came.
  std::string Receive(int timeout_ms) {
    if (platform::WaitReadable(socket, timeout_ms) != 1) return "";
    char buffer[2048];
    const long n = socket.Recv(buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  Socket socket;
};

TEST_F(FirewallServiceTest, RefusesBadRequestsOwnPortsAndClientsWithoutATicket) {
  Start(Options{});
  const int free_port = platform::FreeLoopbackPort();
  EXPECT_EQ(Open(free_port, "tcp", 500), "error=ticket\n");
  EXPECT_FALSE(Connects(free_port));
  ASSERT_EQ(Ticket().substr(0, 2), "1,");
  const struct {
    std::string query;
    const char* answer;
  } cases[] = {
      {"port=0&threadtimeout=500&prot=tcp", "error=port\n"},
      {"port=65536&threadtimeout=500&prot=tcp", "error=port\n"},
      {"port=80&threadtimeout=x&prot=tcp", "error=threadtimeout\n"},
      {"port=80&threadtimeout=500&prot=icmp", "error=prot\n"},
      {"port=80&threadtimeout=500&prot=udp&tok=-1", "error=tok\n"},
      {"port=" + std::to_string(server_->http_port()) + "&threadtimeout=500&prot=tcp",
       "error=ownport\n"},
      {"port=" + std::to_string(server_->port("download")) + "&threadtimeout=500&prot=udp",
       "error=ownport\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get(std::string(fw::kOpenPortPath) + "?" + c.query), c.answer) << c.query;
  }
}

TEST_F(FirewallServiceTest, OpensATcpPortForTheAskedTimeOnly) {
  Start(Options{});
  ASSERT_EQ(Ticket().substr(0, 2), "1,");
  const int port = platform::FreeLoopbackPort();
  ASSERT_EQ(Open(port, "tcp", 400), "status=ok\n");
  EXPECT_TRUE(Connects(port));
  EXPECT_TRUE(Connects(port)) << "every probe connects, not just the first";
  // A port already taken by someone else cannot be opened.
  Socket taken = Socket::Open(platform::Family::kIPv4, platform::SocketType::kStream);
  ASSERT_EQ(taken.Bind(*SockAddr::Parse("127.0.0.1", 0)), 0);
  ASSERT_EQ(taken.Listen(4), 0);
  EXPECT_EQ(Open(taken.LocalAddress()->port(), "tcp", 400), "error=inuse\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(Connects(port));
}

TEST_F(FirewallServiceTest, EchoesUdpToItsClientAndSendsTheLateDatagramOfTheTimeoutCheck) {
  Start(Options{});
  ASSERT_EQ(Ticket().substr(0, 2), "1,");
  const int port = platform::FreeLoopbackPort();
  ASSERT_EQ(Open(port, "udp", 400, "127.0.0.1", "&tok=777"), "status=ok\n");
  UdpClient client(port);
  client.Send("hello");
  EXPECT_EQ(client.Receive(1000), "hello");
  // Another address gets nothing: the echo is not a reflector.
  UdpClient stranger(port, "127.0.0.9");
  stranger.Send("hello");
  EXPECT_EQ(stranger.Receive(200), "");
  // A check datagram with another token earns no late datagram; one with the
  // request's token does, once the port's time is up.
  const std::string check = fw::FormatCheckDatagram("test", 0, 777, 100);
  client.Send(fw::FormatCheckDatagram("test", 0, 778, 100));
  EXPECT_NE(client.Receive(1000), "");
  client.Send(check);
  EXPECT_EQ(client.Receive(1000), check);
  const int64_t asked = platform::NowMs();
  EXPECT_EQ(client.Receive(2000), check);
  EXPECT_GE(platform::NowMs() - asked, 100);
  EXPECT_EQ(client.Receive(300), "") << "one late datagram only";
  client.Send("after");
  EXPECT_EQ(client.Receive(300), "") << "the port closed with its time";
}

TEST_F(FirewallServiceTest, UdpWithoutATokenSendsNoLateDatagram) {
  Start(Options{});
  ASSERT_EQ(Ticket().substr(0, 2), "1,");
  const int port = platform::FreeLoopbackPort();
  ASSERT_EQ(Open(port, "udp", 200), "status=ok\n");
  UdpClient client(port);
  const std::string check = fw::FormatCheckDatagram("test", 0, 0, 100);
  client.Send(check);
  EXPECT_EQ(client.Receive(1000), check);
  EXPECT_EQ(client.Receive(800), "");
}

TEST_F(FirewallServiceTest, CapsTimeAndPortsPerClientAndInAll) {
  Options o;
  o.limits.firewall_max_open_ms = 300;
  o.limits.firewall_max_ports = 3;
  o.limits.firewall_max_ports_per_address = 2;
  Start(o);
  ASSERT_EQ(Ticket().substr(0, 2), "1,");
  ASSERT_EQ(Ticket("127.0.0.2").substr(0, 2), "2,");
  int ports[4];
  for (int& p : ports) p = platform::FreeLoopbackPort();
  ASSERT_EQ(Open(ports[0], "tcp", 60000), "status=ok\n");
  ASSERT_EQ(Open(ports[1], "tcp", 60000), "status=ok\n");
  // The third port of one client closes its first.
  ASSERT_EQ(Open(ports[2], "tcp", 60000), "status=ok\n");
  EXPECT_FALSE(Connects(ports[0]));
  EXPECT_TRUE(Connects(ports[1]));
  EXPECT_TRUE(Connects(ports[2]));
  ASSERT_EQ(Open(ports[3], "tcp", 60000, "127.0.0.2"), "status=ok\n");
  // Full, and the new client holds nothing to trade.
  ASSERT_EQ(Ticket("127.0.0.3").substr(0, 2), "3,");
  EXPECT_EQ(Open(platform::FreeLoopbackPort(), "tcp", 60000, "127.0.0.3"), "error=busy\n");
  // Nothing outlives the server's time limit, whatever was asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  for (int p : ports) EXPECT_FALSE(Connects(p)) << p;
  EXPECT_EQ(Open(ports[0], "tcp", 100, "127.0.0.3"), "status=ok\n");
}

TEST_F(FirewallServiceTest, OpensSeveralPortsWithinTheClientsShareAndTakesBackThoseItIsDoneWith) {
  Options o;
  o.limits.firewall_max_ports = 4;
  o.limits.firewall_max_ports_per_address = 3;
  Start(o);
  EXPECT_NE(Get("/spindra/SpindraServer/kvr").find("firewall.batch=3\n"), std::string::npos);
  auto ask = [&](const std::vector<int>& ports, const std::vector<int>& done,
                 const std::string& source = "127.0.0.1") {
    return Get(fw::FormatOpenPortsPath(ports, 60000, false, "127.0.0.1", 1, done), source);
  };
  int p[6];
  for (int& port : p) port = platform::FreeLoopbackPort();
  EXPECT_EQ(ask({p[0]}, {}), "error=ticket\n");
  ASSERT_EQ(Ticket().substr(0, 2), "1,");
  const std::string own = std::to_string(server_->http_port());
  const struct {
    std::string query;
    const char* answer;
  } refused[] = {
      {"ports=&threadtimeout=500&prot=tcp", "error=ports\n"},
      {"ports=9-8&threadtimeout=500&prot=tcp", "error=ports\n"},
      {"ports=8,,9&threadtimeout=500&prot=tcp", "error=ports\n"},
      {"ports=0-2&threadtimeout=500&prot=tcp", "error=ports\n"},
      // More than the client may hold at once.
      {"ports=1000-1003&threadtimeout=500&prot=tcp", "error=ports\n"},
      {"ports=1000&done=x&threadtimeout=500&prot=tcp", "error=done\n"},
      {"ports=1000&threadtimeout=500&prot=icmp", "error=prot\n"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Get(std::string(fw::kOpenPortPath) + "?" + c.query), c.answer) << c.query;
  }
  EXPECT_EQ(ask({p[0], p[1], server_->http_port()}, {}), std::to_string(p[0]) + ":status=ok\n" +
                                                             std::to_string(p[1]) + ":status=ok\n" +
                                                             own + ":error=ownport\n");
  EXPECT_TRUE(Connects(p[0]));
  EXPECT_TRUE(Connects(p[1]));
  // Done with p0: it closes first, and two more fit the share of three.
  EXPECT_EQ(ask({p[2], p[3]}, {p[0]}),
            std::to_string(p[2]) + ":status=ok\n" + std::to_string(p[3]) + ":status=ok\n");
  EXPECT_FALSE(Connects(p[0]));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(Connects(p[i])) << i;
  // At its share, a client asking for several ports loses none it may still
  // be probing: the new port is refused instead.
  EXPECT_EQ(ask({p[4]}, {}), std::to_string(p[4]) + ":error=busy\n");
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(Connects(p[i])) << i;
  // The server holds four in all: another client gets one, then nothing.
  ASSERT_EQ(Ticket("127.0.0.2").substr(0, 2), "2,");
  EXPECT_EQ(ask({p[4], p[5]}, {}, "127.0.0.2"),
            std::to_string(p[4]) + ":status=ok\n" + std::to_string(p[5]) + ":error=busy\n");
  EXPECT_TRUE(Connects(p[4]));
  // The single-port form still trades the client's oldest port.
  EXPECT_EQ(Open(p[5], "tcp", 60000), "status=ok\n");
  EXPECT_FALSE(Connects(p[1]));
  EXPECT_TRUE(Connects(p[5]));
}

TEST_F(FirewallServiceTest, AnnouncesItsOtherTargets) {
  Options o;
  o.firewall_targets = {"127.0.0.2", "lan.example"};
  Start(o);
  EXPECT_NE(Get("/spindra/SpindraServer/kvr").find("firewall.targets=127.0.0.2,lan.example\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ombrel::testserver
