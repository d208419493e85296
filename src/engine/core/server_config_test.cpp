#include "engine/core/server_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/http_client.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/report.h"
#include "platform/clock.h"
#include "protocol/server_protocol.h"

namespace ombrel::engine {
namespace {

namespace sp = protocol::server;
using testutil::LoopbackHttpServer;
using testutil::RecordedRequest;

struct ConfigDeleter {
  void operator()(CServerConfig* c) const { FreeServerConfig(c); }
};
using ConfigPtr = std::unique_ptr<CServerConfig, ConfigDeleter>;

uint16_t Port(const CServerConfig& c, std::string_view key) {
  return ServerConfigPort(c, key);
}

uint32_t Plugin(std::string_view name) {
  for (size_t i = 0; i < sp::kPluginNames.size(); ++i)
    if (sp::kPluginNames[i] == name) return PluginBit(static_cast<int>(i));
  return 0;
}

TEST(ServerConfigReply, EveryKeyReachesItsField) {
  const std::string reply =
      "kvr.download.port=5001\r\n"
      "KVR.Upload.Port=5002\r\n"
      "kvr.version=5.1b\n"
      "kvr.xfer=123456789012\n"
      "kvr.clientip=10.1.2.3\r"
      "kvr.plugins=speed,voip,bogus,route\n"
      "voip.port=6001\n"
      "voip.uploadport=6002\n"
      "voip.sipport=5060\n"
      "voip.maxpps=250\n"
      "capacity.port=7001\n"
      "capacity.maxbw=100000\n"
      "capacity.maxpps=9000\n"
      "capacity.maxxfer=4000000\n"
      "video.port=8001\n"
      "something.else=1\n";
  CServerConfig c;
  bool saw_ip = false;
  ParseServerConfigReply(reply, &c, &saw_ip);
  EXPECT_TRUE(saw_ip);
  EXPECT_EQ(Port(c, "kvr.download.port="), 5001);
  EXPECT_EQ(Port(c, "kvr.upload.port="), 5002);
  EXPECT_EQ(c.version_major, 5);
  EXPECT_EQ(c.version_minor, 1);
  EXPECT_EQ(c.version_suffix, 'b');
  EXPECT_EQ(ServerConfigNumber(c, "kvr.xfer=", UINT64_MAX / 10), 123456789012ull);
  EXPECT_EQ(c.client_address, 0x0A010203u);
  EXPECT_EQ(c.plugins, Plugin("speed") | Plugin("voip") | Plugin("route"));
  EXPECT_EQ(Port(c, "voip.port="), 6001);
  EXPECT_EQ(Port(c, "voip.uploadport="), 6002);
  EXPECT_EQ(Port(c, "voip.sipport="), 5060);
  EXPECT_EQ(ServerConfigNumber(c, "voip.maxpps=", UINT32_MAX, sp::kDefaultVoipMaxPps), 250u);
  EXPECT_EQ(Port(c, "capacity.port="), 7001);
  EXPECT_EQ(ServerConfigNumber(c, "capacity.maxbw=", UINT32_MAX), 100000u);
  EXPECT_EQ(ServerConfigNumber(c, "capacity.maxpps=", UINT32_MAX), 9000u);
  EXPECT_EQ(ServerConfigNumber(c, "capacity.maxxfer=", UINT32_MAX), 4000000u);
  EXPECT_EQ(Port(c, "video.port="), 8001);
}

TEST(ServerConfigReply, DefaultsAndBadValues) {
  struct {
    const char* name;
    const char* reply;
    std::function<void(const CServerConfig&)> check;
  } cases[] = {
      {"a VoIP packet limit not named reads as its default", "kvr.version=1.0\n",
       [](const CServerConfig& c) {
         EXPECT_EQ(ServerConfigNumber(c, "voip.maxpps=", UINT32_MAX, sp::kDefaultVoipMaxPps),
                   10000u);
       }},
      {"no plugins line leaves no plugins", "kvr.version=1.0\n",
       [](const CServerConfig& c) { EXPECT_EQ(c.plugins, 0u); }},
      {"the last plugins line counts", "kvr.plugins=speed\nkvr.plugins=voip\n",
       [](const CServerConfig& c) { EXPECT_EQ(c.plugins, Plugin("voip")); }},
      {"plugin names are exact", "kvr.plugins=Speed, voip,voip \n",
       [](const CServerConfig& c) { EXPECT_EQ(c.plugins, 0u); }},
      {"unparsable port stores 0", "kvr.download.port=abc\n",
       [](const CServerConfig& c) { EXPECT_EQ(Port(c, "kvr.download.port="), 0); }},
      {"port beyond 16 bits stores 0, not a wrapped port", "capacity.port=70000\n",
       [](const CServerConfig& c) { EXPECT_EQ(Port(c, "capacity.port="), 0); }},
      {"negative number stores 0", "capacity.maxbw=-5\n",
       [](const CServerConfig& c) {
         EXPECT_EQ(ServerConfigNumber(c, "capacity.maxbw=", UINT32_MAX), 0u);
       }},
      {"32-bit overflow stores 0", "voip.maxpps=4294967296\n",
       [](const CServerConfig& c) {
         EXPECT_EQ(ServerConfigNumber(c, "voip.maxpps=", UINT32_MAX, sp::kDefaultVoipMaxPps), 0u);
       }},
      {"spaces before = make another key", "video.port =9\n",
       [](const CServerConfig& c) { EXPECT_EQ(Port(c, "video.port="), 0); }},
      {"group keys need their group", "port=9\ndownload.port=9\nkvr.port=9\n",
       [](const CServerConfig& c) {
         EXPECT_EQ(Port(c, "kvr.download.port="), 0);
         EXPECT_EQ(Port(c, "voip.port="), 0);
         EXPECT_EQ(Port(c, "capacity.port="), 0);
       }},
      {"bad client address stores 0", "kvr.clientip=1.2.3.256\n",
       [](const CServerConfig& c) { EXPECT_EQ(c.client_address, 0u); }},
      {"empty reply", "",
       [](const CServerConfig& c) { EXPECT_EQ(Port(c, "kvr.download.port="), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CServerConfig config;
    // What an earlier reply left must not outlive the new one.
    config.values.Set("voip.maxpps=", "1");
    config.values.Set("kvr.download.port=", "9");
    config.plugins = 0xFFFF;
    ParseServerConfigReply(c.reply, &config);
    c.check(config);
  }
}

TEST(ServerConfigReply, AHostileReplyCannotGrowTheKeptValues) {
  std::string reply;
  for (int i = 0; i < 1000; ++i)
    reply += "x" + std::to_string(i) + ".port=" + std::to_string(i) + "\n";
  reply += std::string(100, 'k') + "=1\n";
  reply += "voip.port=" + std::string(100000, '7') + "\n";
  CServerConfig c;
  ParseServerConfigReply(reply, &c);
  EXPECT_EQ(c.values.entries.size(), ServerValues::kMaxEntries);
  EXPECT_EQ(Port(c, "x0.port="), 0);
  EXPECT_EQ(Port(c, "x1.port="), 1);
  EXPECT_EQ(c.values.Find(std::string(100, 'k') + "="), nullptr);
  // A key already kept is still updated when the list is full.
  ParseServerConfigReply("x5.port=55\n" + reply.substr(0, 2000) + "\nx5.port=56\n", &c);
  EXPECT_EQ(Port(c, "x5.port="), 56);
  CServerConfig v;
  ParseServerConfigReply("voip.port=" + std::string(100000, '7') + "\n", &v);
  ASSERT_NE(v.values.Find("VOIP.PORT="), nullptr);
  EXPECT_EQ(v.values.Find("VOIP.PORT=")->size(), ServerValues::kMaxValue);
  EXPECT_EQ(Port(v, "voip.port="), 0);  // far beyond 16 bits
}

TEST(ServerConfigReply, VersionTexts) {
  struct {
    const char* text;
    int major;
    int minor;
    char suffix;
  } cases[] = {
      {"5.1b", 5, 1, 'b'},    {"5", 5, 0, ' '},
      {"5.", 5, 0, ' '},      {"5.x", 5, 0, ' '},
      {"12.34", 12, 34, ' '}, {"3.0.7", 3, 0, '.'},
      {"v5.1", 0, 0, ' '},    {"", 0, 0, ' '},
      {"7rc.2z", 7, 2, 'z'},  {"99999.99999", 65535, 65535, ' '},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint16_t major = 9;
    uint16_t minor = 9;
    char suffix = '?';
    ParseServerVersion(c.text, &major, &minor, &suffix);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(suffix, c.suffix);
  }
}

TEST(ServerConfigReply, PluginsAcmAndTicketTexts) {
  EXPECT_EQ(ParsePluginList("dnsns,web"), PluginBit(0) | PluginBit(18));
  EXPECT_EQ(ParsePluginList(""), 0u);
  EXPECT_EQ(ParsePluginList(",,,"), 0u);

  struct {
    const char* body;
    uint32_t want;
  } acm[] = {{"acmver=1A\n", 0x1A}, {"other=1\r\nACMVER=ff\r\n", 0xFF}, {"acmver=2\nacmver=3\n", 3},
             {"acmver=zz\n", 0},    {"acmver=123456789\n", 0xFFFFFFFF}, {"", 0}};
  for (const auto& c : acm) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ParseAcmCaps(c.body), c.want);
  }

  struct {
    const char* body;
    int delay;
  } tickets[] = {
      {"OK,2500", 2500}, {"ok,2500,77", 2500},
      {"max", -1},       {"Busy: Max reached,10", -1},
      {"go", 0},         {"", 0},
      {"go,abc", 0},     {"go, 7", 7},
      {"go,-3", -3},     {"go,99999999999", 2147483647},
  };
  for (const auto& c : tickets) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ParseTicketReply(c.body), c.delay);
  }
}

TEST(ServerDescriptor, MadeFromHostAndPortText) {
  struct {
    const char* text;
    const char* host;
    int port;
    uint32_t address;
    const char* endpoint;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 80, 0x7F000001, "127.0.0.1:80"},
      {"localhost:8080", "localhost", 8080, 0x7F000001, "localhost:8080"},
      {"127.0.0.1:0", "127.0.0.1", 80, 0x7F000001, "127.0.0.1:80"},
      {"127.0.0.1:-5", "127.0.0.1", 80, 0x7F000001, "127.0.0.1:80"},
      {"127.0.0.1:70000", "127.0.0.1", 80, 0x7F000001, "127.0.0.1:80"},
      {"127.0.0.1:x", "127.0.0.1", 80, 0x7F000001, "127.0.0.1:80"},
      {":81", "", 81, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ConfigPtr config(CreateServerConfig(c.text));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->host, c.host);
    EXPECT_EQ(config->port, c.port);
    EXPECT_EQ(config->address, c.address);
    EXPECT_EQ(config->made, 1);
    EXPECT_EQ(FormatServerEndpoint(config.get()), c.endpoint);
  }
  EXPECT_EQ(CreateServerConfig(nullptr), nullptr);

  ConfigPtr original(CreateServerConfig("localhost:81"));
  original->extra = "digest";
  ConfigPtr copy(CopyServerConfig(original.get()));
  original->host = "changed";
  original->extra = "changed";
  EXPECT_EQ(copy->host, "localhost");
  EXPECT_EQ(copy->extra, "digest");
  EXPECT_EQ(GetServerAddress(copy.get()), 0x7F000001u);
}

// A test server that answers the configuration, digest, capability and ticket
// requests from the fields below, counting the requests.
class FakeTestServer {
 public:
  std::atomic<int> config_status{200};
  std::atomic<int> digest_status{200};
  std::string config_body = "kvr.download.port=5001\nkvr.clientip=192.0.2.7\nkvr.version=4.2\n";
  std::string digest_body = std::string(40, 'D') + "TRAILING";
  std::string ticket_body = "OK,0";
  std::atomic<int> ticket_status{200};
  std::atomic<bool> truncate_config{false};
  // Report posts answered 503 before one is taken.
  std::atomic<int> busy_reports{0};

  FakeTestServer()
      : server_([this](const RecordedRequest& r, LoopbackHttpServer::Connection& c) {
          Answer(r, c);
        }) {}
  int port() const { return server_.port(); }
  size_t requests() { return server_.request_count(); }
  std::vector<RecordedRequest> all() { return server_.requests(); }

 private:
  static std::string Status(int code) {
    return std::to_string(code) + (code == 200 ? " OK" : " Error");
  }
  void Answer(const RecordedRequest& r, LoopbackHttpServer::Connection& c) {
    std::string line = r.request_line();
    auto is = [&line](std::string_view path) {
      std::string p = path.front() == '/' ? std::string(path) : "/" + std::string(path);
      return line.find(" " + p + " ") != std::string::npos;
    };
    if (is(sp::kConfigPath)) {
      if (truncate_config) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nkvr.download.port=1\n");
        return;
      }
      c.Send(LoopbackHttpServer::Response(Status(config_status), "", config_body));
    } else if (is(sp::kAccessDigestPath)) {
      c.Send(LoopbackHttpServer::Response(Status(digest_status), "", digest_body));
    } else if (is(sp::kAcmCapsPath)) {
      c.Send(LoopbackHttpServer::Response("200 OK", "", "acmver=2b\n"));
    } else if (is(sp::kTicketPath)) {
      c.Send(LoopbackHttpServer::Response(Status(ticket_status), "", ticket_body));
    } else if (is(sp::kReportPath)) {
      if (busy_reports.fetch_sub(1) > 0) {
        c.Send(LoopbackHttpServer::Response("503 Service Unavailable", "", ""));
      } else {
        c.Send(LoopbackHttpServer::Response("200 OK", "", "testid=77\n"));
      }
    } else {
      c.Send(LoopbackHttpServer::Response("404 Not Found", "", ""));
    }
  }
  LoopbackHttpServer server_;
};

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfigDirectory(nullptr);
    SetProxySettings("", 0, "", "");
    ClearServerConfigCache();
    SetServerConfigClock(&clock_);
    ASSERT_EQ(SetEngineLogSize(1 << 20), 0);
    StartThreadLogCapture();
  }
  void TearDown() override {
    SetServerConfigClock(nullptr);
    ClearServerConfigCache();
    EndThreadLog();
  }
  ConfigPtr Descriptor(int port) {
    std::string text = "127.0.0.1:" + std::to_string(port);
    return ConfigPtr(CreateServerConfig(text.c_str()));
  }
  static std::string Log() { return CurrentCaptureText(); }

  platform::FakeClock clock_;
  FakeTestServer server_;
};

TEST_F(ServerConfigTest, FetchesEverythingOnceAMinute) {
  ConfigPtr first = Descriptor(server_.port());
  first->extra = "mine";
  ASSERT_EQ(GetServerConfig(first.get()), 1);
  EXPECT_EQ(server_.requests(), 3u);
  EXPECT_EQ(Port(*first, "kvr.download.port="), 5001);
  EXPECT_EQ(first->version_major, 4);
  EXPECT_EQ(first->access_digest, std::string(40, 'D'));
  EXPECT_EQ(first->acm_version, 0x2Bu);
  EXPECT_EQ(first->client_address, 0xC0000207u);
  EXPECT_EQ(GetServerSeenClientAddress(), 0xC0000207u);
  auto requests = server_.all();
  EXPECT_EQ(requests[0].request_line(), "GET /spindra/SpindraServer/kvr HTTP/1.1");
  EXPECT_EQ(requests[1].request_line(), "GET /spindra/SpindraServer/rtapass HTTP/1.1");
  EXPECT_EQ(requests[2].request_line(), "GET /spindra/SpindraServer/acmcaps HTTP/1.1");

  // Within the minute: from the cache, keeping the descriptor's own texts.
  clock_.Advance(kServerConfigCacheMs - 1);
  ConfigPtr second = Descriptor(server_.port());
  second->extra = "theirs";
  ASSERT_EQ(GetServerConfig(second.get()), 1);
  EXPECT_EQ(server_.requests(), 3u);
  EXPECT_EQ(Port(*second, "kvr.download.port="), 5001);
  EXPECT_EQ(second->access_digest, std::string(40, 'D'));
  EXPECT_EQ(second->extra, "theirs");

  // The same host on another port is another entry (nothing listens there).
  ConfigPtr other_port = Descriptor(server_.port() == 65535 ? 1 : server_.port() + 1);
  EXPECT_EQ(GetServerConfig(other_port.get()), 0);

  // A minute after it was stored the entry has expired.
  clock_.Advance(1);
  ConfigPtr third = Descriptor(server_.port());
  ASSERT_EQ(GetServerConfig(third.get()), 1);
  EXPECT_EQ(server_.requests(), 6u);
}

int WriteNothing(EngineSocket*, void*) {
  return 0;
}

// A server short of room answers 503 and stores nothing: the post is tried
// again, within the same four attempts, after a pause on the engine clock.
TEST_F(ServerConfigTest, ReportPostsRetryAServerThatIsBusy) {
  platform::FakeClock engine_clock;
  SetEngineClock(&engine_clock);
  struct {
    const char* name;
    int busy;
    int want_status;
    size_t want_posts;
    const char* log;
  } cases[] = {
      {"busy twice", 2, 200, 3, "ms (1 tries remaining)\n"},
      {"busy every time", 4, 0, 4, "Failed to send report\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearServerConfigCache();
    server_.busy_reports = c.busy;
    const size_t before = server_.requests();
    ConfigPtr config = Descriptor(server_.port());
    const int64_t start = engine_clock.NowMs();
    EXPECT_EQ(PostTestResults(config.get(), "Speed", WriteNothing, nullptr, nullptr, nullptr),
              c.want_status);
    // Three configuration requests, then the posts.
    EXPECT_EQ(server_.requests() - before, 3 + c.want_posts);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    // A pause of a second between attempts.
    EXPECT_GE(engine_clock.NowMs() - start, 1000 * static_cast<int64_t>(c.want_posts - 1));
  }
  SetEngineClock(nullptr);
}

TEST_F(ServerConfigTest, FailuresAreNotCached) {
  struct {
    const char* name;
    int config_status;
    int digest_status;
    bool truncate;
    const char* log;
  } cases[] = {
      {"configuration refused", 404, 200, false,
       "Failed to get server config. Result Code: 404.\n"},
      {"digest refused", 200, 500, false, "Failed to get server config. Result Code: 500.\n"},
      {"configuration cut short", 200, 200, true,
       "Failed to get server config. Result Code: 200.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.config_status = c.config_status;
    server_.digest_status = c.digest_status;
    server_.truncate_config = c.truncate;
    ConfigPtr config = Descriptor(server_.port());
    size_t before = server_.requests();
    EXPECT_EQ(GetServerConfig(config.get()), 0);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    EXPECT_GT(server_.requests(), before);
  }
  server_.config_status = 200;
  server_.digest_status = 200;
  server_.truncate_config = false;
  ConfigPtr config = Descriptor(server_.port());
  EXPECT_EQ(GetServerConfig(config.get()), 1);
}

TEST_F(ServerConfigTest, ConcurrentLookupsAreSafe) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        ConfigPtr config = Descriptor(server_.port());
        if (GetServerConfig(config.get()) == 1 && Port(*config, "kvr.download.port=") == 5001) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
}

// A clock whose sleeps run a hook, so a test sees the ticket wait from inside.
class HookClock final : public platform::Clock {
 public:
  int64_t NowMs() override { return now_.load(); }
  void SleepMs(int64_t ms) override {
    ++sleeps_;
    max_sleep_ = std::max(max_sleep_, ms);
    now_ += ms;
    if (hook_) hook_();
  }
  std::atomic<int64_t> now_{5000};
  int sleeps_ = 0;
  int64_t max_sleep_ = 0;
  std::function<void()> hook_;
};

TEST_F(ServerConfigTest, TicketReplies) {
  const std::string kLongTicket = "OK,0" + std::string(4096, ' ');
  struct {
    const char* name;
    int status;
    const char* body;
    int result;
    int64_t waited;
    const char* log;
  } cases[] = {
      {"no comma starts at once", 200, "GO", 1, 0, ""},
      {"zero delay", 200, "OK,0", 1, 0, ""},
      {"delay is waited for", 200, "OK,2500", 1, 2500, "Tests delayed by 2500ms\n"},
      {"max in any case refuses", 200, "Server at mAx,100", 0, 0, ""},
      {"negative delay refuses", 200, "OK,-1", 0, 0, ""},
      {"non-200 refuses", 503, "OK,0", 0, 0, "Failed to get server ticket. Result Code: 503.\n"},
      {"delay at its limit is waited for", 200, "OK,60000", 1, 60000, ""},
      {"delay beyond its limit refuses", 200, "OK,60001", 0, 0,
       "Ticket delay of 60001ms above its limit of 60000ms\n"},
      {"delay of days refuses", 200, "OK,2147483647", 0, 0,
       "Ticket delay of 2147483647ms above its limit of 60000ms\n"},
      {"reply beyond its bound refuses", 200, kLongTicket.c_str(), 0, 0,
       "Reply body above its limit of 4096 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ticket_status = c.status;
    server_.ticket_body = c.body;
    HookClock clock;
    SetServerConfigClock(&clock);
    std::atomic<int32_t> delay{123};
    std::atomic<int64_t> start{123};
    std::atomic<int32_t> terminate{0};
    int32_t delay_seen = 0;
    int64_t start_seen = 0;
    clock.hook_ = [&] {
      delay_seen = delay.load();
      start_seen = start.load();
    };
    ConfigPtr config = Descriptor(server_.port());
    EXPECT_EQ(GetServerTicket(config.get(), &delay, &start, &terminate), c.result);
    EXPECT_EQ(clock.now_.load() - 5000, c.waited);
    EXPECT_LE(clock.max_sleep_, kTicketWaitStepMs);
    if (c.waited > 0) {
      EXPECT_EQ(delay_seen, c.waited);
      EXPECT_EQ(start_seen, 5000);
    }
    EXPECT_EQ(delay.load(), 0);
    EXPECT_EQ(start.load(), 0);
    if (*c.log) {
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
  }
  EXPECT_EQ(server_.all().back().request_line(), "GET /spindra/SpindraServer/ticket/ra HTTP/1.1");
}

TEST_F(ServerConfigTest, TerminateEndsTheTicketWaitWithinOneStep) {
  server_.ticket_body = "OK,60000";
  HookClock clock;
  SetServerConfigClock(&clock);
  std::atomic<int32_t> delay{0};
  std::atomic<int64_t> start{0};
  std::atomic<int32_t> terminate{0};
  clock.hook_ = [&] {
    if (clock.sleeps_ == 3) terminate = 1;
  };
  ConfigPtr config = Descriptor(server_.port());
  EXPECT_EQ(GetServerTicket(config.get(), &delay, &start, &terminate), 1);
  EXPECT_EQ(clock.sleeps_, 3);
  EXPECT_EQ(delay.load(), 0);
}

TEST_F(ServerConfigTest, TerminateFromAnotherThreadDuringARealWait) {
  SetServerConfigClock(nullptr);
  server_.ticket_body = "OK,5000";
  std::atomic<int32_t> delay{0};
  std::atomic<int64_t> start{0};
  std::atomic<int32_t> terminate{0};
  ConfigPtr config = Descriptor(server_.port());
  std::thread stopper([&] {
    while (delay.load() == 0) platform::SleepMs(5);
    platform::SleepMs(150);
    terminate = 1;
  });
  int64_t began = platform::NowMs();
  EXPECT_EQ(GetServerTicket(config.get(), &delay, &start, &terminate), 1);
  int64_t took = platform::NowMs() - began;
  stopper.join();
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 150 + 2 * kTicketWaitStepMs + 500);
}

TEST(TicketsOff, StaysOnceSet) {
  SetTicketsOff();
  EXPECT_EQ(TicketsOff(), 1);
  SetTicketsOff();
  EXPECT_EQ(TicketsOff(), 1);
}

}  // namespace
}  // namespace ombrel::engine
