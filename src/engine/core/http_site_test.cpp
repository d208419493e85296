// GETs bound to one site: redirects that leave it, https with its
// certificate checks, the tunnel through a proxy, and hosts that cannot be
// names.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/http_client.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/loopback_https_server_test_util.h"
#include "engine/core/tls_client.h"

namespace ombrel::engine {
namespace {

using testutil::LoopbackHttpServer;
using testutil::LoopbackHttpsServer;
using testutil::RecordedRequest;

void Collect(const char* data, int length, void* user, const HttpResponse*) {
  static_cast<std::string*>(user)->append(data, static_cast<size_t>(length));
}

class HttpSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfigDirectory(nullptr);
    SetProxySettings("", 0, "", "");
    GlobalCookieJar().Clear();
    ASSERT_EQ(SetEngineLogSize(1 << 20), 0);
    StartThreadLogCapture();
  }
  void TearDown() override {
    SetProxySettings("", 0, "", "");
    SetHttpsTrustFile("");
    EndThreadLog();
  }
  static std::string Log() { return CurrentCaptureText(); }
};

TEST(SameSiteRedirectPath, FollowsOnlyWhatStaysOnTheSite) {
  const HttpSite http{false, "site.test", 80};
  const HttpSite https{true, "site.test", 443};
  const std::string path = "/spindra/a/b.js?x=1";
  struct Case {
    const HttpSite* site;
    const char* location;
    std::optional<std::string> want;
  } cases[] = {
      {&http, "/spindra/c", "/spindra/c"},
      {&http, "c.js", "/spindra/a/c.js"},
      {&http, "http://site.test/x", "/x"},
      {&http, "HTTP://SITE.test:80/x?q", "/x?q"},
      {&http, "//site.test/y", "/y"},
      {&http, "http://site.test", "/"},
      {&http, "http://site.test?q=1", "/?q=1"},
      {&http, "/x#fragment", "/x"},
      {&http, "/a b\x01\xff", "/a%20b%01%FF"},
      {&https, "https://site.test/x", "/x"},
      {&https, "https://site.test:443/x", "/x"},
      {&https, "//site.test/x", "/x"},
      // Another host, port or scheme, credentials, or no web address at all.
      {&http, "http://other.test/x", std::nullopt},
      {&http, "http://site.test.other.test/x", std::nullopt},
      {&http, "http://site.test:8080/x", std::nullopt},
      {&http, "http://site.test:0/x", std::nullopt},
      {&http, "http://site.test:99999/x", std::nullopt},
      {&http, "https://site.test/x", std::nullopt},
      {&http, "//other.test/", std::nullopt},
      {&http, "http://user@site.test/", std::nullopt},
      {&http, "http://site.test@other.test/", std::nullopt},
      {&http, "javascript:alert(1)", std::nullopt},
      {&http, "ftp://site.test/", std::nullopt},
      {&https, "http://site.test/x", std::nullopt},
      {&https, "https://site.test:8443/x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(SameSiteRedirectPath(*c.site, path, c.location), c.want);
  }
}

TEST_F(HttpSiteTest, ARedirectOffTheSiteIsNotFollowed) {
  LoopbackHttpServer elsewhere([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "private"));
  });
  const std::string elsewhere_port = std::to_string(elsewhere.port());
  std::atomic<int> site_port{0};
  LoopbackHttpServer site([&](const RecordedRequest& r, LoopbackHttpServer::Connection& c) {
    const std::string line = r.request_line();
    auto redirect = [&c](const std::string& where) {
      c.Send(LoopbackHttpServer::Response("302 Found", "Location: " + where + "\r\n", ""));
    };
    if (line.find(" /spindra/away ") != std::string::npos)
      return redirect("http://127.0.0.1:" + elsewhere_port + "/private");
    if (line.find(" /spindra/other-name ") != std::string::npos)
      return redirect("http://localhost:" + std::to_string(site_port.load()) + "/x");
    if (line.find(" /spindra/here ") != std::string::npos) return redirect("next");
    c.Send(LoopbackHttpServer::Response("200 OK", "", "own file"));
  });
  site_port = site.port();
  const HttpSite own{false, "127.0.0.1", site.port()};

  struct {
    const char* path;
    int status;
    std::string body;
    bool refused;
    size_t site_requests;
  } cases[] = {
      {"/spindra/here", 200, "own file", false, 2},
      {"/spindra/away", 302, "", true, 1},
      {"/spindra/other-name", 302, "", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = site.request_count();
    std::string body;
    HttpResponse summary;
    EXPECT_EQ(HttpGetSite(own, c.path, Collect, &body, 1, &summary, 0), c.status);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(summary.redirect_refused(), c.refused);
    EXPECT_EQ(site.request_count() - before, c.site_requests);
  }
  EXPECT_EQ(site.requests()[1].request_line(), "GET /spindra/next HTTP/1.1");
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_NE(
      Log().find("Redirect away from 127.0.0.1:" + std::to_string(site.port()) + " not followed\n"),
      std::string::npos);
  EXPECT_EQ(Log().find("/private"), std::string::npos);
}

TEST_F(HttpSiteTest, HttpsFetchesWithAVerifiedCertificate) {
  LoopbackHttpsServer server(LoopbackHttpServer::Response("200 OK", "", "secret file"));
  ASSERT_TRUE(server.ready());
  SetHttpsTrustFile(server.ca_path());
  std::string body;
  EXPECT_EQ(
      HttpGetSite({true, "127.0.0.1", server.port()}, "/spindra/x", Collect, &body, 1, nullptr, 0),
      200);
  EXPECT_EQ(body, "secret file");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].rfind("GET /spindra/x HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(server.requests()[0].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
}

// The request, cookies and all, never leaves before the certificate passed.
TEST_F(HttpSiteTest, AnUntrustedOrWrongHostCertificateGetsNoRequest) {
  LoopbackHttpsServer server(LoopbackHttpServer::Response("200 OK", "", "secret file"));
  ASSERT_TRUE(server.ready());
  struct {
    const char* name;
    std::string trust;
    const char* host;
  } cases[] = {
      {"signed by a CA nobody trusts", server.other_ca_path(), "127.0.0.1"},
      {"trusted, but for another name", server.ca_path(), "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetHttpsTrustFile(c.trust);
    std::string body;
    EXPECT_EQ(
        HttpGetSite({true, c.host, server.port()}, "/spindra/x", Collect, &body, 1, nullptr, 0), 0);
    EXPECT_EQ(body, "");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_NE(Log().find("TLS handshake with localhost failed"), std::string::npos) << Log();
}

TEST_F(HttpSiteTest, HttpsGoesThroughTheProxyInATunnel) {
  LoopbackHttpsServer tunnel(LoopbackHttpServer::Response("200 OK", "", "through"), 200);
  ASSERT_TRUE(tunnel.ready());
  SetHttpsTrustFile(tunnel.ca_path());
  SetProxySettings("127.0.0.1", tunnel.port(), "user", "pass");
  std::string body;
  EXPECT_EQ(HttpGetSite({true, "127.0.0.1", 8443}, "/spindra/x", Collect, &body, 1, nullptr, 0),
            200);
  EXPECT_EQ(body, "through");
  ASSERT_EQ(tunnel.connects().size(), 1u);
  const std::string connect = tunnel.connects()[0];
  EXPECT_EQ(connect.rfind("CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n", 0), 0u)
      << connect;
  EXPECT_NE(connect.find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
  // Inside the tunnel the request is the site's own: no absolute URL, and the
  // proxy's credentials stay with the proxy.
  ASSERT_EQ(tunnel.requests().size(), 1u);
  EXPECT_EQ(tunnel.requests()[0].rfind("GET /spindra/x HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(tunnel.requests()[0].find("Authorization"), std::string::npos);
}

TEST_F(HttpSiteTest, AProxyThatRefusesTheTunnelEndsTheFetch) {
  LoopbackHttpsServer proxy(LoopbackHttpServer::Response("200 OK", "", "x"), 403);
  ASSERT_TRUE(proxy.ready());
  SetHttpsTrustFile(proxy.ca_path());
  SetProxySettings("127.0.0.1", proxy.port(), "", "");
  EXPECT_EQ(HttpGetSite({true, "127.0.0.1", 443}, "/spindra/x", nullptr, nullptr, 1, nullptr, 0),
            0);
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_NE(Log().find("Proxy refused the tunnel to 127.0.0.1:443 (403)"), std::string::npos);
}

// A host goes into the Host header (and a proxy's request line): text that
// cannot be a host name is refused before anything connects.
TEST_F(HttpSiteTest, HostsThatCannotBeNamesAreRefused) {
  LoopbackHttpServer server([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "x"));
  });
  SetProxySettings("127.0.0.1", server.port(), "", "");
  for (const char* host : {"", "site.test\r\nX-Evil: 1", "site test", "site.test/x", "a%0d"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(HttpGetUrl(host, 80, "/", nullptr, nullptr, 1, nullptr, 0), 0);
    EXPECT_EQ(HttpPostUrl(host, 80, "/", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(HttpGetSite({false, host, 80}, "/", nullptr, nullptr, 1, nullptr, 0), 0);
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(Log().find("\nX-Evil"), std::string::npos);
}

}  // namespace
}  // namespace ombrel::engine
