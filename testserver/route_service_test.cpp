#include "testserver/route_service.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "engine/core/handle.h"
#include "engine/route/route_handle.h"
#include "engine/speed/log_capture_test_util.h"
#include "platform/loopback_client_test_util.h"
#include "platform/socket.h"
#include "protocol/route_wire.h"
#include "testserver/mmdb_writer_test_util.h"
#include "testserver/server.h"

namespace ombrel::testserver {
namespace {

TEST(RouteRanges, ParsedFromTheOperatorsTable) {
  const std::vector<RouteRange> ranges = ParseRouteRanges(
      "10.0.0.0,10.255.255.255,Big Net,Paris;France\n"
      "10.1.0.0, 10.1.255.255 ,\"Small Net\",Lyon;France\r\n"
      "not,an,address\n"
      "10.9.0.0,10.8.0.0,Backwards,x\n"
      "192.0.2.0,192.0.2.255,Owner only\n"
      "\n");
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[1].owner, "Small Net");
  EXPECT_EQ(ranges[1].location, "Lyon;France");
  EXPECT_EQ(ranges[2].location, "");
  struct Case {
    const char* address;
    const char* owner;
  };
  const Case cases[] = {{"10.1.2.3", "Small Net"},  // the narrowest range wins
                        {"10.2.0.1", "Big Net"},     {"10.255.255.255", "Big Net"},
                        {"192.0.2.7", "Owner only"}, {"11.0.0.0", nullptr},
                        {"0.0.0.0", nullptr}};
  for (const Case& c : cases) {
    const RouteRange* r = FindRouteRange(ranges, protocol::route::ParseDotted(c.address).value());
    if (c.owner == nullptr) {
      EXPECT_EQ(r, nullptr) << c.address;
    } else {
      ASSERT_NE(r, nullptr) << c.address;
      EXPECT_EQ(r->owner, c.owner) << c.address;
    }
  }
}

TEST(RouteRanges, TableSizeIsBounded) {
  std::string csv;
  for (size_t i = 0; i < kMaxRouteRanges + 10; ++i) csv += "1.1.1.1,1.1.1.2,o,l\n";
  EXPECT_EQ(ParseRouteRanges(csv).size(), kMaxRouteRanges);
}

// The service in a server of this process, asked over plain sockets.
class RouteServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("ombrel-route-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void Start(Options o) {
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
    engine::SetRouteProberFactoryForTest(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string Get(const std::string& target) {
    platform::testing_support::LoopbackClient c;
    if (!c.Connect("127.0.0.1", server_->http_port())) return "no connection";
    c.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const std::string r = c.ReadAll(3000);
    const size_t body = r.find("\r\n\r\n");
    return body == std::string::npos ? r : r.substr(body + 4);
  }

  std::filesystem::path dir_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(RouteServiceTest, LookupsAnswerFromTheTableAndTheDatabase) {
  using testutil::MmdbValue;
  auto names = [](const char* text) {
    return MmdbValue::Map({{"names", MmdbValue::Map({{"en", MmdbValue::Text(text)}})}});
  };
  testutil::MmdbWriter db("Test-City-ASN", 6);
  db.Insert(protocol::route::ParseDotted("127.0.0.0").value(), 8,
            MmdbValue::Map({{"autonomous_system_organization", MmdbValue::Text("Db Net")},
                            {"city", names("Paris")},
                            {"country", names("France")}}));
  ASSERT_TRUE(db.WriteTo((dir_ / "city.mmdb").string()));
  // The table names the owner only; the database gives the location. Only
  // loopback addresses, whose names the hosts file has: no name server is
  // asked.
  std::ofstream(dir_ / "route-ranges.csv") << "127.0.0.1,127.0.0.1,Table Net\n";
  Options o;
  o.route_mmdb = {(dir_ / "city.mmdb").string()};
  o.route_targets = {"lan.example", "10.0.0.1"};
  Start(o);
  const std::string answer =
      Get(std::string(protocol::route::kLookupPath) + "?&detail.ips=127.0.0.1,");
  EXPECT_NE(answer.find("127.0.0.1,nwho=Table Net\n127.0.0.1,geo=Paris;France\nEOF\n"),
            std::string::npos)
      << answer;
  EXPECT_NE(Get("/spindra/SpindraServer/kvr").find("route.targets=lan.example,10.0.0.1\n"),
            std::string::npos);
}

// A prober whose second TTL cannot be set, once `go` is released: a trace
// that fails after it has begun. Nothing answers its echo requests.
class FailingProber final : public engine::RouteProber {
 public:
  explicit FailingProber(std::shared_future<void> go) : go_(std::move(go)) {}
  platform::IcmpMode mode() const override { return platform::IcmpMode::kRaw; }
  uint16_t identifier() const override { return 7; }
  int SetTtl(int ttl, int* error) override {
    if (ttl < 2) return 0;
    go_.wait_for(std::chrono::seconds(5));
    *error = EINVAL;
    return -1;
  }
  void Send(uint32_t, uint16_t) override {}
  int Receive(int timeout_ms, platform::IcmpMessage*) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return 0;
  }

 private:
  std::shared_future<void> go_;
};

// A trace that fails in the server is a failed trace for the client too,
// never an empty route: answered with an error status when it fails before
// the answer began, and cut short without a route or its end line after.
TEST_F(RouteServiceTest, ATraceThatFailsInTheServerFailsForTheClient) {
  Start(Options{});
  const std::string trace = std::string(protocol::route::kTracePath) +
                            "?proto=2&url=127.0.0.1&dh=127.0.0.1&pph=1&pt=100&nt=100&nhr=1";

  // No ICMP socket for the server's trace.
  engine::SetRouteProberFactoryForTest([](int* error, platform::IcmpMode*) {
    *error = EPERM;
    return std::unique_ptr<engine::RouteProber>();
  });
  {
    platform::testing_support::LoopbackClient c(server_->http_port());
    c.Send("GET " + trace + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const std::string answer = c.ReadAll(5000);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << answer;
  }
  {
    // The agent's side of the same request.
    engine::ScopedLogCapture log;
    engine::RouteTestHandle* h = nullptr;
    ASSERT_EQ(engine::CreateRouteTest(&h, "sid", nullptr, "", 1, 100, 100, 1, 0), 0);
    const std::string from = "127.0.0.1:" + std::to_string(server_->http_port());
    ASSERT_EQ(engine::SetRouteTraceFrom(h, from.c_str()), 0);
    ASSERT_EQ(engine::StartRouteTest(h, 1), 0);
    int state = 0;
    engine::GetRouteTestState(h, &state);
    EXPECT_EQ(state, engine::kStateFailed);
    EXPECT_NE(log.Text().find("Server responded 500 to route test request\n"), std::string::npos)
        << log.Text();
    engine::DestroyRouteTest(h);
  }

  // The trace fails once the stream has begun.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  engine::SetRouteProberFactoryForTest([released](int*, platform::IcmpMode* mode) {
    *mode = platform::IcmpMode::kRaw;
    return std::make_unique<FailingProber>(released);
  });
  platform::testing_support::LoopbackClient c(server_->http_port());
  c.Send("GET " + trace + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::string byte = c.ReadAll(5000, nullptr, 1);
    if (byte.empty()) break;
    head += byte;
  }
  go.set_value();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  bool closed = false;
  const std::string body = c.ReadAll(5000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(body.find("percent="), std::string::npos) << body;
  EXPECT_EQ(body.find("route="), std::string::npos) << body;
  EXPECT_EQ(body.find("eof="), std::string::npos) << body;
}

TEST_F(RouteServiceTest, AnUnreadableDatabaseStopsTheStart) {
  std::ofstream(dir_ / "bad.mmdb") << "not a database";
  Options o;
  o.route_mmdb = {(dir_ / "bad.mmdb").string()};
  o.addr = "127.0.0.1";
  o.http_port = o.download_port = o.upload_port = o.capacity.port = 0;
  o.data_dir = dir_.string();
  o.web_dir = dir_.string();
  Server server(std::move(o));
  std::string error;
  EXPECT_FALSE(server.Start(&error));
  EXPECT_NE(error.find("bad.mmdb"), std::string::npos) << error;
}

}  // namespace
}  // namespace ombrel::testserver
