// Hop look-ups through a real forward proxy with Basic authentication
// (tinyproxy on a free loopback port, started for the test and stopped after):
// the look-up connection goes to the proxy, so the request has to be one the
// proxy can pass on.

#include <gtest/gtest.h>

#include <string>

#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/http_client.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/loopback_proxy_test_util.h"
#include "engine/route/route_engine.h"
#include "engine/route/route_handle.h"
#include "platform/clock.h"
#include "platform/wait_until_test_util.h"

namespace ombrel::engine {
namespace {

using platform::testing_support::WaitUntil;
using testutil::LoopbackHttpServer;
using testutil::RecordedRequest;

TEST(RouteLookupProxy, NamesArriveThroughTheProxy) {
  testutil::LoopbackProxy proxy;
  ASSERT_TRUE(proxy.Start());
  const int proxy_port = proxy.port();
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
  const char* name = nullptr;
  WaitUntil(
      [&] {
        RouteLookupStep(h);
        GetRouteHopName(h, 0, &name);
        return name != nullptr;
      },
      5000);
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
}

}  // namespace
}  // namespace ombrel::engine
