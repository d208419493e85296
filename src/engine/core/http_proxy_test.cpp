// The HTTP client through a real forward proxy with Basic authentication
// (tinyproxy, started on a free loopback port for the test and stopped after).

#include <gtest/gtest.h>

#include <string>

#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/http_client.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/loopback_proxy_test_util.h"

namespace ombrel::engine {
namespace {

using testutil::LoopbackHttpServer;
using testutil::RecordedRequest;

// Body sink that appends each delivered piece to the std::string passed as user; the response
// pointer is not used.
void Collect(const char* data, int length, void* user, const HttpResponse*) {
  static_cast<std::string*>(user)->append(data, static_cast<size_t>(length));
}

// Body writer for the POST: a null socket asks only for the length, 7 for "hello=1", and a real
// socket gets the bytes through SendAll.
int WriteHello(EngineSocket* socket, void*) {
  static const std::string body = "hello=1";
  if (socket == nullptr) return static_cast<int>(body.size());
  return SendAll(socket, body.data(), static_cast<int>(body.size()));
}

class HttpProxyTest : public ::testing::Test {
 protected:
  // The proxy is started first so that a failed start stops the test before any global setting
  // changes; the cookie jar is emptied so cookies from an earlier test cannot alter the requests.
  void SetUp() override {
    ASSERT_TRUE(proxy_.Start());
    SetConfigDirectory(nullptr);
    GlobalCookieJar().Clear();
    ASSERT_EQ(SetEngineLogSize(1 << 20), 0);
  }
  // Proxy settings are process-wide, so each test clears them to keep later tests from routing
  // through a proxy that no longer runs.
  void TearDown() override { SetProxySettings("", 0, "", ""); }

  testutil::LoopbackProxy proxy_;
};

TEST_F(HttpProxyTest, CredentialsReachTheProxyAndNeverTheServer) {
  // The origin echoes the request line it received, which shows the path form the proxy forwarded.
  LoopbackHttpServer origin([](const RecordedRequest& r, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "origin saw " + r.request_line()));
  });
  SetProxySettings("127.0.0.1", proxy_.port(), "user", "pass");

  std::string body;
  EXPECT_EQ(HttpGetUrl("127.0.0.1", origin.port(), "/via-proxy", &Collect, &body, 1, nullptr, 0),
            200);
  EXPECT_EQ(body, "origin saw GET /via-proxy HTTP/1.1");

  std::string reply;
  EXPECT_EQ(HttpPostUrl("127.0.0.1", origin.port(), "/posted", &WriteHello, &Collect, &reply), 200);
  EXPECT_EQ(reply, "origin saw POST /posted HTTP/1.1");

  // Neither header may reach the origin: Proxy-Authorization is for the proxy alone, and the
  // client must not add Authorization for proxy credentials.
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.request_line());
    EXPECT_FALSE(r.HasHeader("Authorization")) << r.head;
    EXPECT_FALSE(r.HasHeader("Proxy-Authorization")) << r.head;
  }
  EXPECT_EQ(requests[1].body, "hello=1");

  // The proxy saw absolute URLs.
  const std::string proxy_log = proxy_.Log();
  std::string origin_url = "http://127.0.0.1:" + std::to_string(origin.port());
  EXPECT_NE(proxy_log.find("GET " + origin_url + "/via-proxy"), std::string::npos) << proxy_log;
  EXPECT_NE(proxy_log.find("POST " + origin_url + "/posted"), std::string::npos) << proxy_log;
}

TEST_F(HttpProxyTest, WrongPasswordIsRefusedByTheProxy) {
  LoopbackHttpServer origin([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "should not get here"));
  });
  struct {
    const char* name;
    const char* user;
    const char* password;
  } cases[] = {{"wrong password", "user", "nope"}, {"no credentials", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetProxySettings("127.0.0.1", proxy_.port(), c.user, c.password);
    std::string body;
    int status = HttpGetUrl("127.0.0.1", origin.port(), "/", &Collect, &body, 1, nullptr, 0);
    // This proxy answers a bad password with 401 and missing credentials with 407.
    EXPECT_TRUE(status == 407 || status == 401) << status;
    // No refusal page from the proxy may reach the caller's buffer.
    EXPECT_EQ(body, "");
  }
  // Zero requests at the origin shows the proxy refused both before forwarding.
  EXPECT_EQ(origin.request_count(), 0u);
}

}  // namespace
}  // namespace ombrel::engine
