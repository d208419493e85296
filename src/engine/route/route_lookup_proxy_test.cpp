// Hop look-ups through a real forward proxy with Basic authentication
// (tinyproxy on a free loopback port, started for the test and stopped after):
// the look-up connection goes to the proxy, so the request has to be one the
// proxy can pass on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/http_client.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/route/route_engine.h"
#include "engine/route/route_handle.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace ombrel::engine {
namespace {

using testutil::LoopbackHttpServer;
using testutil::RecordedRequest;

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RouteLookupProxy, NamesArriveThroughTheProxy) {
  ASSERT_TRUE(std::filesystem::exists(kTinyproxy))
      << "tinyproxy is not installed (" << kTinyproxy << "; scripts/packages.txt)";
  const std::filesystem::path dir = platform::MakeTempDir("ombrel-route-proxy-");
  ASSERT_FALSE(dir.empty());
  const int proxy_port = platform::FreeLoopbackPort();
  ASSERT_NE(proxy_port, 0);
  {
    std::ofstream conf(dir / "tinyproxy.conf");
    conf << "Port " << proxy_port << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
         << "BasicAuth user pass\nTimeout 10\nMaxClients 8\nLogLevel Info\n"
         << "DisableViaHeader Yes\n";
  }
  platform::ChildProcess proxy;
  ASSERT_TRUE(proxy.Start({kTinyproxy, "-d", "-c", (dir / "tinyproxy.conf").string()},
                          (dir / "proxy.log").string()));
  ASSERT_TRUE(platform::WaitForLoopbackPort(proxy_port, 5000)) << ReadFile(dir / "proxy.log");
  SetConfigDirectory(nullptr);
  SetProxySettings("127.0.0.1", proxy_port, "user", "pass");
  // The proxy setting is the process's: later tests must not inherit it.
  struct Direct {
    ~Direct() { SetProxySettings("", 0, "", ""); }
  } direct;

  LoopbackHttpServer server([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "10.0.0.1,name=r1.lab\nEOF\n"));
  });
  const std::string report_server = "127.0.0.1:" + std::to_string(server.port());
  RouteTestHandle* h = nullptr;
  ASSERT_EQ(CreateRouteTest(&h, "s", "x", report_server.c_str(), 1, 1000, 0, 0, 0), 0);
  {
    std::lock_guard lock(h->hops_mutex);
    CreateHopLocked(h, 1)->address = 0x0A000001;
    h->hops = 1;
  }
  const int64_t until = platform::NowMs() + 5000;
  const char* name = nullptr;
  while (name == nullptr && platform::NowMs() < until) {
    RouteLookupStep(h);
    GetRouteHopName(h, 0, &name);
    if (name == nullptr) platform::SleepMs(20);
  }
  EXPECT_STREQ(name, "r1.lab");
  EXPECT_EQ(h->pending_lookups, 0);
  CloseRouteLookups(h);
  DestroyRouteTest(h);
  proxy.Stop();

  // The server saw a plain request without the proxy's credentials.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line(),
            "GET /spindra/plugin/route/applet/relookup?&detail.ips=10.0.0.1, HTTP/1.1");
  EXPECT_FALSE(requests[0].HasHeader("Proxy-Authorization")) << requests[0].head;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombrel::engine
