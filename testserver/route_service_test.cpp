#include "testserver/route_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/handle.h"
#include "engine/route/route_handle.h"
#include "engine/speed/log_capture_test_util.h"
#include "platform/clock.h"
#include "platform/loopback_client_test_util.h"
#include "platform/name_server_test_util.h"
#include "platform/wait_until_test_util.h"
#include "protocol/route_wire.h"
#include "testserver/in_process_server_test_util.h"
#include "testserver/mmdb_writer_test_util.h"
#include "testserver/server.h"

namespace ombrel::testserver {
namespace {

using platform::testing_support::WaitUntil;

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
  void TearDown() override {
    server_.Stop();
    engine::SetRouteProberFactoryForTest(nullptr);
    SetReverseNamesFactoryForTest(nullptr);
  }
  void Start(Options o) { ASSERT_TRUE(server_.Start(std::move(o))); }
  std::string Get(const std::string& target) { return server_.GetBody(target); }
  const std::filesystem::path& dir() const { return server_.dir(); }

  testutil::InProcessServer server_;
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
  ASSERT_TRUE(db.WriteTo((dir() / "city.mmdb").string()));
  // The table names the owner only; the database gives the location. Only
  // loopback addresses, whose names the hosts file has: no name server is
  // asked.
  std::ofstream(dir() / "route-ranges.csv") << "127.0.0.1,127.0.0.1,Table Net\n";
  Options o;
  o.route_mmdb = {(dir() / "city.mmdb").string()};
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

// Names as a name server gives them: 10/8 lies in a reverse zone whose server
// never answers, so each of its names costs the whole time given; any other
// address is "host-" and its last number, at once.
class ZonesOfTwoKinds final : public platform::ReverseNames {
 public:
  std::string Find(uint32_t address, int timeout_ms) override {
    if (address >> 24 == 10) {
      platform::SleepMs(timeout_ms);
      return "";
    }
    return "host-" + std::to_string(address & 255);
  }
};

struct LookupClient {
  platform::testing_support::LoopbackClient c;
  // Sends the look-up of `addresses` from `source` without waiting.
  LookupClient(uint16_t port, const std::string& source, const std::string& addresses) {
    c.socket() = platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kStream);
    c.socket().Bind(*platform::SockAddr::Parse(source, 0));
    c.socket().Connect(*platform::SockAddr::Parse("127.0.0.1", port));
    c.Send("GET " + std::string(protocol::route::kLookupPath) + "?&detail.ips=" + addresses +
           " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  }
  std::string Answer(int timeout_ms = 6000) { return c.ReadAll(timeout_ms); }
};

std::string Addresses(const std::string& prefix, int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += prefix + std::to_string(i) + ",";
  return out;
}

// A reverse zone whose name server never answers: the look-up still answers,
// well before the connection's idle cut, with the owner it knows and no name.
TEST_F(RouteServiceTest, ALookupAnswersWhenTheNameServerIsSilent) {
  auto silent = std::make_shared<platform::testing_support::LoopbackNameServer>();
  SetReverseNamesFactoryForTest(
      [silent] { return platform::MakeReverseNames({silent->address()}, ""); });
  std::ofstream(dir() / "route-ranges.csv") << "192.0.2.0,192.0.2.255,Doc Net\n";
  Start(Options{});
  const auto start = std::chrono::steady_clock::now();
  LookupClient a(server_->http_port(), "127.0.0.1", "192.0.2.7,");
  const std::string answer = a.Answer();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n192.0.2.7,nwho=Doc Net\nEOF\n")) << answer;
  EXPECT_GE(silent->queries(), 1);
}

// One client's long look-up into a silent zone takes no other client's
// turn: the second client's name is found while the first still waits, and
// the first is answered too, its names unknown.
TEST_F(RouteServiceTest, ALongLookupDoesNotSilenceAnotherClient) {
  SetReverseNamesFactoryForTest([] { return std::make_unique<ZonesOfTwoKinds>(); });
  Start(Options{});
  LookupClient big(server_->http_port(), "127.0.0.2", Addresses("10.0.0.", 64));
  platform::SleepMs(100);  // its names are all queued first
  const auto start = std::chrono::steady_clock::now();
  LookupClient small(server_->http_port(), "127.0.0.3", "192.0.2.9,");
  EXPECT_NE(small.Answer().find("192.0.2.9,name=host-9\nEOF\n"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  const std::string answer = big.Answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nEOF\n")) << answer;
}

// Names waiting are bounded for each client and in all; past either bound
// the look-up is refused with a time to come back.
TEST_F(RouteServiceTest, LookupsPastTheQueueBoundAreRefused) {
  SetReverseNamesFactoryForTest([] { return std::make_unique<ZonesOfTwoKinds>(); });
  Start(Options{});
  const NamePoolLimits limits;
  const int per_request = static_cast<int>(kMaxLookupAddresses);
  const int per_client = static_cast<int>(limits.max_waiting_per_client) / per_request;
  const int clients = static_cast<int>(limits.max_waiting) / (per_request * per_client);
  std::vector<std::unique_ptr<LookupClient>> held;
  for (int k = 0; k < clients; ++k)
    for (int i = 0; i < per_client; ++i)
      held.push_back(std::make_unique<LookupClient>(
          server_->http_port(), "127.0.1." + std::to_string(k + 1), Addresses("10.0.1.", 64)));
  platform::SleepMs(200);
  struct Case {
    const char* source;
    const char* why;
  };
  for (const Case& c :
       {Case{"127.0.1.1", "over its own share"}, Case{"127.0.2.1", "over the share of all"}}) {
    LookupClient refused(server_->http_port(), c.source, "192.0.2.1,");
    const std::string answer = refused.Answer(2000);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << c.why << ": " << answer;
    EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << c.why;
  }
  for (auto& h : held) EXPECT_TRUE(h->Answer().starts_with("HTTP/1.1 200 "));
}

// The echo requests of a server's trace towards a network where nothing
// answers: each hop waits for the node timeout the request asked for, so the
// trace lasts as long as the test needs it. Counts the traces running.
class SilentProber final : public engine::RouteProber {
 public:
  explicit SilentProber(std::shared_ptr<std::atomic<int>> running) : running_(std::move(running)) {
    ++*running_;
  }
  ~SilentProber() override { --*running_; }
  platform::IcmpMode mode() const override { return platform::IcmpMode::kRaw; }
  uint16_t identifier() const override { return 7; }
  int SetTtl(int, int*) override { return 0; }
  void Send(uint32_t, uint16_t) override {}
  int Receive(int timeout_ms, platform::IcmpMessage*) override {
    platform::SleepMs(std::min(timeout_ms, 5));
    return 0;
  }

 private:
  std::shared_ptr<std::atomic<int>> running_;  // shared: the server may outlive the test body
};

// Traces are few and dear (each probes for as long as the node timeout): one
// a client and four in all, refused beyond that with a hint when to come
// back; and a trace ends with its client, so that a client gone does not hold
// a place, or the probes, until its trace would have run out.
TEST_F(RouteServiceTest, TracesAreCappedAndEndWithTheirClient) {
  auto running = std::make_shared<std::atomic<int>>(0);
  engine::SetRouteProberFactoryForTest([running](int*, platform::IcmpMode* mode) {
    *mode = platform::IcmpMode::kRaw;
    return std::make_unique<SilentProber>(running);
  });
  Start(Options{});
  using Client = platform::testing_support::LoopbackClient;
  // A trace asked for from `source` towards itself; the answer's head.
  auto trace = [&](const std::string& source, std::string* head) {
    auto c = std::make_unique<Client>();
    const auto local = platform::SockAddr::Parse(source, 0);
    c->socket() = platform::Socket::Open(local->family(), platform::SocketType::kStream);
    if (c->socket().Bind(*local) != 0 ||
        c->socket().Connect(*platform::SockAddr::Parse("127.0.0.1", server_->http_port())) != 0) {
      *head = "no connection";
      return c;
    }
    c->Send("GET " + std::string(protocol::route::kTracePath) + "?url=" + source +
            "&pph=1&pt=60000&nt=60000&nhr=4 HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string got;
    WaitUntil([&] {
      got += c->ReadAll(50);
      return got.find("\r\n\r\n") != std::string::npos;
    });
    *head = got.substr(0, got.find("\r\n\r\n"));
    return c;
  };
  std::string head;
  auto first = trace("127.0.0.1", &head);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  trace("127.0.0.1", &head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 503 ")) << "a second trace of one client: " << head;
  EXPECT_NE(head.find("\r\nRetry-After: 5"), std::string::npos) << head;
  std::vector<std::unique_ptr<Client>> others;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    others.push_back(trace(source, &head));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << source << ": " << head;
  }
  EXPECT_EQ(running->load(), 4);
  trace("127.0.0.5", &head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 503 ")) << "a fifth trace: " << head;

  // The client reads what its trace has said so far, as it would, and
  // leaves: a trace that finds nothing more to say must still notice.
  first->Drain(1500);
  first->Close();
  EXPECT_TRUE(WaitUntil([&] { return running->load() == 3; }))
      << "the trace of a client that left goes on";
  EXPECT_TRUE(WaitUntil([&] {
    trace("127.0.0.5", &head);
    return head.starts_with("HTTP/1.1 200 ");
  })) << "its place is still taken: "
      << head;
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
  std::ofstream(dir() / "bad.mmdb") << "not a database";
  Options o;
  o.route_mmdb = {(dir() / "bad.mmdb").string()};
  const ::testing::AssertionResult started = server_.Start(std::move(o));
  EXPECT_FALSE(started);
  EXPECT_NE(std::string(started.message()).find("bad.mmdb"), std::string::npos)
      << started.message();
}

}  // namespace
}  // namespace ombrel::testserver
