/*
 * Checks the HTTP client against loopback servers that answer with scripted bytes and record what
 * arrives. It covers exact request texts, proxy credentials, the cookie jar's keying and ageing,
 * how each body framing reaches the callback, time limits, redirects and their limits, POST bodies
 * and concurrent use. It also covers GETs bound to one site over plain TCP, over https and through
 * a proxy tunnel. The HttpClientTest fixture resets the proxy settings, the global cookie jar and
 * this thread's log capture around each test, so a test that reads the log or the jar sees only
 * its own effects. SameSiteRedirectPath is checked as a pure function, without the fixture.
 */
#include "engine/core/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/loopback_https_server_test_util.h"
#include "engine/core/run_context.h"
#include "engine/core/tls_client.h"
#include "platform/clock.h"

namespace ombrel::engine {
namespace {

using testutil::LoopbackHttpServer;
using testutil::LoopbackHttpsServer;
using testutil::RecordedRequest;

// Starts with the space and the version so that it continues a request line right after the
// target; the expected texts splice it between the target and the Host line.
constexpr const char* kCommonHeaders =
    " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 (Quillon)\r\n";

// Keeps each callback invocation as its own piece, so a test can count deliveries (one in collect
// mode, several when streaming) as well as compare the joined text.
struct Received {
  std::vector<std::string> pieces;
  std::string all() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

// Body callback of the GET tests: it appends exactly length bytes, which need not end in a NUL,
// and ignores the response pointer.
void Collect(const char* data, int length, void* user, const HttpResponse*) {
  static_cast<Received*>(user)->pieces.emplace_back(data, static_cast<size_t>(length));
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Every test starts direct (no proxy), with an empty cookie jar and a fresh capture of this
  // thread's log, so Log() shows only lines the test itself caused; a rejected log size stops the
  // test here.
  void SetUp() override {
    SetConfigDirectory(nullptr);
    SetProxySettings("", 0, "", "");
    GlobalCookieJar().Clear();
    ASSERT_EQ(SetEngineLogSize(1 << 20), 0);
    StartThreadLogCapture();
  }
  // Undoes the settings that single tests change (idle limit, proxy, https trust file) so that
  // they cannot leak into the next test, then ends the capture.
  void TearDown() override {
    SetHttpIdleLimitMs(kHttpDefaultIdleLimitMs);
    SetProxySettings("", 0, "", "");
    SetHttpsTrustFile("");
    EndThreadLog();
  }
  static std::string Log() { return CurrentCaptureText(); }
};

TEST_F(HttpClientTest, RequestTexts) {
  HttpProxySettings direct;
  HttpProxySettings proxy{"proxy.test", 3128, "", ""};
  HttpProxySettings proxy_default_port{"proxy.test", 0, "", ""};
  const std::string common = kCommonHeaders;
  // A direct request names only the path, and Host never carries a port, even 8080. A path without
  // a leading slash gets one; an empty or null path becomes "/". With port 0, a proxied GET names
  // 80 in its URL while a proxied POST leaves the port out, so the two builders differ there.
  struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"direct GET", BuildGetRequest("srv.test", 8080, "a/b", direct),
       "GET /a/b" + common + "Host: srv.test\r\n\r\n"},
      {"empty path is /", BuildGetRequest("srv.test", 80, "", direct),
       "GET /" + common + "Host: srv.test\r\n\r\n"},
      {"null path is /", BuildGetRequest("srv.test", 80, nullptr, direct),
       "GET /" + common + "Host: srv.test\r\n\r\n"},
      {"proxied GET carries the absolute URL, Host has no port",
       BuildGetRequest("srv.test", 8080, "/x", proxy),
       "GET http://srv.test:8080/x" + common + "Host: srv.test\r\n\r\n"},
      {"proxied GET with port 0 names 80", BuildGetRequest("srv.test", 0, "/x", proxy_default_port),
       "GET http://srv.test:80/x" + common + "Host: srv.test\r\n\r\n"},
      {"direct POST", BuildPostRequest("srv.test", 80, "spindra/r", 12, direct),
       "POST /spindra/r" + common +
           "Host: srv.test\r\nContent-type: text/plain\r\nContent-Length: 12\r\n\r\n"},
      {"proxied POST with port 0 has no port", BuildPostRequest("srv.test", 0, "/r", 0, proxy),
       "POST http://srv.test/r" + common +
           "Host: srv.test\r\nContent-type: text/plain\r\nContent-Length: 0\r\n\r\n"},
      {"line breaks cannot forge headers",
       BuildGetRequest("srv.test\r\nX-Evil: 1", 80, "/p\r\nX-Evil: 2", direct),
       "GET /pX-Evil: 2" + common + "Host: srv.testX-Evil: 1\r\n\r\n"},
  };
  // The last case shows CR and LF dropped from both host and path, so the text after them stays
  // inside the request line and the Host value instead of starting a header line of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Credentials appear only when both a proxy host and a user name are set; a password alone adds
// nothing.
TEST_F(HttpClientTest, ProxyCredentialsGoOnlyToAProxyAndOnlyAsProxyAuthorization) {
  // "user:pass" in Base64.
  const std::string header = "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n";
  HttpProxySettings with_user{"proxy.test", 3128, "user", "pass"};
  HttpProxySettings user_without_proxy{"", 0, "user", "pass"};
  HttpProxySettings proxy_without_user{"proxy.test", 3128, "", "pass"};

  EXPECT_EQ(GetProxyCredentialHeaders(with_user), header);
  EXPECT_EQ(GetProxyCredentialHeaders(user_without_proxy), "");
  EXPECT_EQ(GetProxyCredentialHeaders(proxy_without_user), "");

  std::string get = BuildGetRequest("srv.test", 80, "/", with_user);
  std::string post = BuildPostRequest("srv.test", 80, "/", 1, with_user);
  // The search includes the CR LF, so the Proxy-Authorization line itself does not match; neither
  // method may carry a plain Authorization header.
  for (const std::string& text : {get, post}) {
    EXPECT_NE(text.find(header), std::string::npos) << text;
    EXPECT_EQ(text.find("\r\nAuthorization:"), std::string::npos) << text;
  }
  EXPECT_EQ(BuildGetRequest("srv.test", 80, "/", user_without_proxy).find("Authorization"),
            std::string::npos);
}

TEST_F(HttpClientTest, ConfiguredProxySettingsReachTheRequest) {
  // Proxy port 0 still yields a proxied request. The settings are reset before the checks, so the
  // process is direct again whatever the expectations find.
  SetProxySettings("proxy.test", 0, "u", "p");
  std::string text = BuildGetRequest("srv.test", 81, "/q");
  SetProxySettings("", 0, "", "");
  // rfind from position 0 can only match at the start, so this is a prefix check: the request line
  // carries the absolute URL with the target's port 81.
  EXPECT_EQ(text.rfind("GET http://srv.test:81/q HTTP/1.1\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos) << text;
}

// Write L for kCookieMaxIdleMs. An entry survives while it has been idle for at most L; only Store
// drops entries, and each Lookup refreshes the last use.
TEST_F(HttpClientTest, CookieJarKeysByExactHostAndAgesOut) {
  CookieJar jar;
  jar.Store("srv.test", "one", 1000);
  EXPECT_EQ(jar.Lookup("srv.test", 2000), "one");
  // Host text is compared exactly, so a different letter case misses.
  EXPECT_EQ(jar.Lookup("SRV.test", 2000), std::nullopt);
  jar.Store("srv.test", "two", 3000);
  // A second Store for the same host replaces its entry instead of adding one.
  EXPECT_EQ(jar.size(), 1u);
  EXPECT_EQ(jar.Lookup("srv.test", 3000), "two");

  // Last used at 3000: still there one tick before the limit, gone after it.
  jar.Store("other.test", "x", 3000 + kCookieMaxIdleMs);
  // The Store at 3000 + L first dropped entries idle for more than L; srv.test had been idle
  // exactly L, so it stayed, and this Lookup moves its last use to 3000 + L.
  EXPECT_EQ(jar.Lookup("srv.test", 3000 + kCookieMaxIdleMs), "two");
  // At 3000 + 2L + 2, srv.test and other.test have both been idle L + 2, so this Store drops both
  // before adding third.test.
  jar.Store("third.test", "y", 3000 + 2 * kCookieMaxIdleMs + 2);
  // Lookup drops nothing, so time 0 only shows what the last Store left.
  EXPECT_EQ(jar.Lookup("srv.test", 0), std::nullopt);
  EXPECT_EQ(jar.Lookup("third.test", 0), "y");
}

// How a body reaches the caller, by how the server frames it: whole once in
// collect mode (only for a 200, and only when it arrived complete), piece by
// piece in streaming mode, and never by waiting for a close that a length
// makes needless.
TEST_F(HttpClientTest, BodiesReachTheCallerByTheirFraming) {
  using Answer = void (*)(LoopbackHttpServer::Connection&);
  // pieces gives the expected number of callback invocations; complete is what summary.complete()
  // must report.
  struct Case {
    const char* name;
    Answer answer;
    int collect;
    int status;
    std::string body;
    int pieces;  // -1: more than one
    bool complete;
  };
  const Case cases[] = {
      {"a 200 with its length",
       [](LoopbackHttpServer::Connection& c) {
         c.Send(LoopbackHttpServer::Response("200 OK", "", "line one\nline two\n"));
       },
       1, 200, "line one\nline two\n", 1, true},
      {"a 404 is not delivered",
       [](LoopbackHttpServer::Connection& c) {
         c.Send(LoopbackHttpServer::Response("404 Not Found", "", "no such thing"));
       },
       1, 404, "", 0, true},
      {"a zero length ends at the header block",
       [](LoopbackHttpServer::Connection& c) {
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
         // The connection stays open for 5 s after a zero length; the 2 s bound below fails if the
         // client waits for the close.
         c.Pause(5000);  // keeps the connection open
       },
       1, 200, "", 0, true},
      {"streaming delivers pieces as they arrive",
       [](LoopbackHttpServer::Connection& c) {
         // Three 3-byte pieces 60 ms apart: streaming mode (collect 0) must hand over at least two
         // separate pieces that together make the 9 announced bytes.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n");
         for (const char* piece : {"abc", "def", "ghi"}) {
           c.Pause(60);
           c.Send(piece);
         }
         c.Pause(5000);
       },
       0, 200, "abcdefghi", -1, true},
      {"a truncated body is not delivered",
       [](LoopbackHttpServer::Connection& c) {
         // Only 4 of the 10 announced bytes arrive before the handler returns. The status is still
         // 200, but the summary is incomplete and collect mode delivers nothing.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
       },
       1, 200, "", 0, false},
      {"a body ended by the close",
       [](LoopbackHttpServer::Connection& c) {
         // Without a length the body runs until the server closes the connection, and it is
         // complete then.
         c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nkvr.version=5.1\n");
       },
       1, 200, "kvr.version=5.1\n", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so request_count and requests()[0] refer to this case alone.
    LoopbackHttpServer server(
        [&c](const RecordedRequest&, LoopbackHttpServer::Connection& conn) { c.answer(conn); });
    Received got;
    HttpResponse summary;
    const int64_t start = platform::NowMs();
    EXPECT_EQ(
        HttpGetUrl("127.0.0.1", server.port(), "spindra/x", &Collect, &got, c.collect, &summary, 0),
        c.status);
    // Every case must end well before the servers' 5 s pauses, so no framing that ends the body
    // may wait for the close.
    EXPECT_LT(platform::NowMs() - start, 2000);
    EXPECT_EQ(got.all(), c.body);
    if (c.pieces < 0) {
      EXPECT_GE(got.pieces.size(), 2u);
    } else {
      EXPECT_EQ(got.pieces.size(), static_cast<size_t>(c.pieces));
    }
    EXPECT_EQ(summary.complete(), c.complete);
    EXPECT_EQ(summary.redirects, 0);
    // body_bytes is checked only in streaming mode, where it must equal all the bytes passed to
    // the callback.
    if (c.collect == 0) {
      EXPECT_EQ(summary.body_bytes, static_cast<int>(c.body.size()));
    }
    ASSERT_EQ(server.request_count(), 1u);
    // The path, given without a slash, reaches the server with one, and Host names the address
    // without the port.
    EXPECT_EQ(server.requests()[0].request_line(), "GET /spindra/x HTTP/1.1");
    EXPECT_EQ(server.requests()[0].Header("Host"), "127.0.0.1");
  }
}

TEST_F(HttpClientTest, OversizedHeaderLinesDoNotDisturbTheResponse) {
  LoopbackHttpServer server([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    // 200000-byte header values; the client still reads past them to the 4-byte body.
    std::string big(200000, 'a');
    c.Send(LoopbackHttpServer::Response(
        "200 OK", "X-Big: " + big + "\r\nSet-Cookie: uid=" + big + "\r\n", "body"));
  });
  Received got;
  HttpResponse summary;
  EXPECT_EQ(HttpGetUrl("127.0.0.1", server.port(), "/", &Collect, &got, 1, &summary, 0), 200);
  EXPECT_EQ(got.all(), "body");
  // The cookie line was cut at the line limit: its value is not the server's.
  EXPECT_FALSE(GlobalCookieJar().Lookup("127.0.0.1", platform::NowMs()).has_value());
}

TEST_F(HttpClientTest, SilentServerEndsAtTheDeadline) {
  LoopbackHttpServer server(
      [](const RecordedRequest&, LoopbackHttpServer::Connection& c) { c.Pause(5000); });
  int64_t start = platform::NowMs();
  HttpResponse summary;
  // A 300 ms deadline against a server that sends nothing gives status 0, and the summary records
  // the deadline that applied; the 250 ms lower bound leaves room for timer granularity.
  EXPECT_EQ(HttpGetUrl("127.0.0.1", server.port(), "/", nullptr, nullptr, 1, &summary, 300), 0);
  int64_t took = platform::NowMs() - start;
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(summary.deadline, 300);
}

TEST_F(HttpClientTest, StalledBodyEndsAtTheIdleLimit) {
  // The idle limit, not the 60 s deadline, ends this GET: after 4 of the 100 announced bytes
  // nothing comes for 5 s. The status is still 200, but collect mode delivers nothing because the
  // body never completed.
  SetHttpIdleLimitMs(300);
  LoopbackHttpServer server([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    c.Pause(5000);
  });
  Received got;
  int64_t start = platform::NowMs();
  EXPECT_EQ(HttpGetUrl("127.0.0.1", server.port(), "/", &Collect, &got, 1, nullptr, 0), 200);
  int64_t took = platform::NowMs() - start;
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 2000);
  EXPECT_TRUE(got.pieces.empty());
}

TEST_F(HttpClientTest, NoServerGivesStatusZero) {
  int port = 0;
  {
    // The server is destroyed at the end of this block, so its port has no listener when the GET
    // runs.
    LoopbackHttpServer gone([](const RecordedRequest&, LoopbackHttpServer::Connection&) {});
    port = gone.port();
  }
  EXPECT_EQ(HttpGetUrl("127.0.0.1", port, "/", nullptr, nullptr, 1, nullptr, 0), 0);
  // Code 0 gets the extra no-response note; any other code is logged with the number alone.
  LogHttpResult("Failed to get server config.", 0);
  LogHttpResult("Ticket", 503);
  std::string log = Log();
  EXPECT_NE(
      log.find("Failed to get server config. Result Code: 0. ** No response from server **\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Ticket Result Code: 503.\n"), std::string::npos) << log;
}

// Redirect sequences against one server whose script answers by path.
class RedirectTest : public HttpClientTest {};

TEST_F(RedirectTest, PathAndHostTargets) {
  // This server only answers 200 "other", so a body of "other" proves that a redirect crossed to
  // its port.
  LoopbackHttpServer other([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "other"));
  });
  const std::string other_port = std::to_string(other.port());
  // Answers by path: three paths redirect, and anything else gets 200 "final".
  LoopbackHttpServer server(
      [&other_port](const RecordedRequest& r, LoopbackHttpServer::Connection& c) {
        std::string line = r.request_line();
        auto redirect = [&c](const std::string& where) {
          c.Send(LoopbackHttpServer::Response("301 Moved", "Location: " + where + "\r\n", ""));
        };
        if (line.find(" /to-path ") != std::string::npos) return redirect("/z");
        if (line.find(" /to-host ") != std::string::npos) return redirect("http://127.0.0.1/x/y");
        if (line.find(" /to-port ") != std::string::npos)
          return redirect("http://127.0.0.1:" + other_port + "/p");
        c.Send(LoopbackHttpServer::Response("200 OK", "", "final"));
      });

  struct {
    const char* name;
    const char* host;
    const char* path;
    std::vector<std::string> lines;  // request lines the first server sees
    std::string host_header;         // of its last request
    std::string body;
  } cases[] = {
      {"path only stays on the host",
       "127.0.0.1",
       "/to-path",
       {"GET /to-path HTTP/1.1", "GET /z HTTP/1.1"},
       "127.0.0.1",
       "final"},
      {"another host keeps the port",
       "localhost",
       "/to-host",
       {"GET /to-host HTTP/1.1", "GET /x/y HTTP/1.1"},
       "127.0.0.1",
       "final"},
      {"an explicit port in the target is honoured",
       "127.0.0.1",
       "/to-port",
       {"GET /to-port HTTP/1.1"},
       "127.0.0.1",
       "other"},
  };
  // requests() accumulates over all cases on this server, so seen marks where the current case's
  // requests begin.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Received got;
    HttpResponse summary;
    EXPECT_EQ(HttpGetUrl(c.host, server.port(), c.path, &Collect, &got, 1, &summary, 0), 200);
    EXPECT_EQ(got.all(), c.body);
    EXPECT_EQ(summary.redirects, 1);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), seen + c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_EQ(requests[seen + i].request_line(), c.lines[i]);
    EXPECT_EQ(requests.back().Header("Host"), c.host_header);
    seen = requests.size();
  }
  // The log names where the client went, never the server's Location text.
  EXPECT_NE(Log().find("Redirecting to 127.0.0.1:" + std::to_string(server.port()) + "\n"),
            std::string::npos);
  // Nothing of the Location text reaches the log, not even its "/z" path.
  EXPECT_EQ(Log().find("/z"), std::string::npos);
}

TEST_F(RedirectTest, NeverMoreThanFiveRequests) {
  LoopbackHttpServer server([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    // Every answer redirects, so only the request limit ends the sequence: 5 requests and 4
    // counted redirects, and the status of the last 302 is returned.
    c.Send(LoopbackHttpServer::Response("302 Found", "Location: /again\r\n", ""));
  });
  HttpResponse summary;
  EXPECT_EQ(HttpGetUrl("127.0.0.1", server.port(), "/", nullptr, nullptr, 1, &summary, 0), 302);
  EXPECT_EQ(server.request_count(), static_cast<size_t>(kHttpMaxRequests));
  EXPECT_EQ(summary.redirects, kHttpMaxRequests - 1);
}

TEST_F(RedirectTest, HttpsIsRefused) {
  LoopbackHttpServer server([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    // The scheme is recognised whatever its letter case; the redirect is not followed, the 301 is
    // returned, and only the fixed message is logged.
    c.Send(LoopbackHttpServer::Response("301 Moved", "Location: HTTPS://127.0.0.1/secure\r\n", ""));
  });
  EXPECT_EQ(HttpGetUrl("127.0.0.1", server.port(), "/", nullptr, nullptr, 1, nullptr, 0), 301);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_NE(Log().find("Cannot redirect to an https address. HTTPS not supported\n"),
            std::string::npos);
  EXPECT_EQ(Log().find("/secure"), std::string::npos);
}

TEST_F(HttpClientTest, UidCookieReturnsToTheSameHostOnly) {
  LoopbackHttpServer server([](const RecordedRequest& r, LoopbackHttpServer::Connection& c) {
    if (r.request_line().find(" /set ") != std::string::npos) {
      // The attributes after the value are not sent back: the next request carries just uid=abc.
      c.Send(LoopbackHttpServer::Response("200 OK", "Set-Cookie: uid=abc; path=/\r\n", ""));
    } else {
      c.Send(LoopbackHttpServer::Response("200 OK", "", ""));
    }
  });
  ASSERT_EQ(HttpGetUrl("127.0.0.1", server.port(), "/set", nullptr, nullptr, 1, nullptr, 0), 200);
  ASSERT_EQ(HttpGetUrl("127.0.0.1", server.port(), "/next", nullptr, nullptr, 1, nullptr, 0), 200);
  // Same server and port under another name; the jar keys by host text, so no cookie goes out.
  ASSERT_EQ(HttpGetUrl("localhost", server.port(), "/next", nullptr, nullptr, 1, nullptr, 0), 200);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].HasHeader("Cookie"));
  EXPECT_EQ(requests[1].Header("Cookie"), "uid=abc");
  EXPECT_FALSE(requests[2].HasHeader("Cookie"));
}

TEST_F(HttpClientTest, HostTextWithPort) {
  // A missing, non-numeric, out-of-range (99999) or zero port falls back to 80, and the host keeps
  // everything before the colon.
  struct {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"srv.test", "srv.test", 80},
      {"srv.test:8080", "srv.test", 8080},
      {"srv.test:", "srv.test", 80},
      {"srv.test:x1", "srv.test", 80},
      {"srv.test:99999", "srv.test", 80},
      {"srv.test:0", "srv.test", 80},
      {"", "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    // Starts at -1 so that each case proves the port was written.
    int port = -1;
    SplitHostPort(c.text, &host, &port);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }

  LoopbackHttpServer server([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "via text"));
  });
  Received got;
  std::string text = "127.0.0.1:" + std::to_string(server.port());
  // The four-argument HttpGet collects, so the whole body arrives in a single piece.
  EXPECT_EQ(HttpGet(text.c_str(), "/", &Collect, &got), 200);
  EXPECT_EQ(got.all(), "via text");
}

struct PostBody {
  std::string text;
  // Lets a test write fewer bytes than the declared length.
  int write_only = -1;  // bytes actually written, -1 for all
  Received reply;
};

// Follows the HttpBodyWriter contract: with a null socket it reports the full length used for
// Content-Length; with the connection it sends write_only bytes (or all of them) and returns what
// SendAll returns.
int WriteBody(EngineSocket* socket, void* user) {
  auto* body = static_cast<PostBody*>(user);
  int length = static_cast<int>(body->text.size());
  if (socket == nullptr) return length;
  int n = body->write_only >= 0 ? body->write_only : length;
  return SendAll(socket, body->text.data(), n);
}

void CollectPostReply(const char* data, int length, void* user, const HttpResponse*) {
  static_cast<PostBody*>(user)->reply.pieces.emplace_back(data, static_cast<size_t>(length));
}

TEST_F(HttpClientTest, PostSendsHeaderAndBodyAndCollectsTheReply) {
  LoopbackHttpServer server([](const RecordedRequest& r, LoopbackHttpServer::Connection& c) {
    // Echoing the received body shows that the server got exactly the bytes written.
    c.Send(LoopbackHttpServer::Response("200 OK", "", "kvrid=7&testid=9&got=" + r.body));
  });
  PostBody body{"a=1&b=2", -1, {}};
  std::string text = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(
      HttpPost(text.c_str(), "spindra/SpindraServer/report", &WriteBody, &CollectPostReply, &body),
      200);
  EXPECT_EQ(body.reply.all(), "kvrid=7&testid=9&got=a=1&b=2");
  ASSERT_EQ(server.request_count(), 1u);
  RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.request_line(), "POST /spindra/SpindraServer/report HTTP/1.1");
  EXPECT_EQ(r.Header("Content-type"), "text/plain");
  EXPECT_EQ(r.Header("Content-Length"), "7");
  EXPECT_EQ(r.body, "a=1&b=2");
}

TEST_F(HttpClientTest, PostLogsAShortBody) {
  LoopbackHttpServer server([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("400 Bad Request", "", ""));
  });
  // Content-Length 7 is declared but only 3 bytes go out; the client logs the shortfall and
  // returns the server's 400, and since that is not 2xx the reply never reaches the callback.
  PostBody body{"0123456", 3, {}};
  EXPECT_EQ(HttpPostUrl("127.0.0.1", server.port(), "/r", &WriteBody, &CollectPostReply, &body),
            400);
  EXPECT_NE(Log().find("Failed to send content [3 of 7]\n"), std::string::npos) << Log();
  EXPECT_TRUE(body.reply.pieces.empty());
}

TEST_F(HttpClientTest, ConcurrentRequestsShareTheCookieJarSafely) {
  std::atomic<int> counter{0};
  LoopbackHttpServer server([&counter](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    // The atomic counter gives each answer its own cookie value.
    int n = ++counter;
    c.Send(LoopbackHttpServer::Response("200 OK", "Set-Cookie: uid=v" + std::to_string(n) + "\r\n",
                                        "ok"));
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // 4 threads of 3 GETs each: all 12 must return 200 and the body while each response stores into
  // the shared jar.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        Received got;
        if (HttpGetUrl("127.0.0.1", server.port(), "/", &Collect, &got, 1, nullptr, 0) == 200 &&
            got.all() == "ok")
          ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
  auto cookie = GlobalCookieJar().Lookup("127.0.0.1", platform::NowMs());
  ASSERT_TRUE(cookie.has_value());
  // Which value was stored last depends on thread timing, so only its first letter is checked.
  EXPECT_EQ(cookie->front(), 'v');
}

// GETs bound to one site: redirects that leave it, https with its
// certificate checks, the tunnel through a proxy, and hosts that cannot be
// names.

TEST(SameSiteRedirectPath, FollowsOnlyWhatStaysOnTheSite) {
  // Both sites name their scheme's default port; a Location matches it whether it states that port
  // or leaves it out.
  const HttpSite http{false, "site.test", 80};
  const HttpSite https{true, "site.test", 443};
  // Relative Locations resolve against this path's directory, /spindra/a/, with the query dropped:
  // "c.js" becomes /spindra/a/c.js.
  const std::string path = "/spindra/a/b.js?x=1";
  // An empty path becomes "/", a query with no path gets "/" before it, and a fragment is cut.
  // Blank, control and 0xFF bytes become uppercase percent escapes. Port 0 or 99999 is refused,
  // not defaulted; so is a host that only begins with site.test, and any user part before "@".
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

TEST_F(HttpClientTest, ARedirectOffTheSiteIsNotFollowed) {
  LoopbackHttpServer elsewhere([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "private"));
  });
  const std::string elsewhere_port = std::to_string(elsewhere.port());
  // Filled in only after the server exists, yet read by its handler, so it is atomic.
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

  // "here" redirects to the relative "next", which is followed on the site (2 requests). The other
  // two cases return their 302 with the refusal flag and make no further request.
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
    Received got;
    HttpResponse summary;
    EXPECT_EQ(HttpGetSite(own, c.path, Collect, &got, 1, &summary, 0), c.status);
    EXPECT_EQ(got.all(), c.body);
    EXPECT_EQ(summary.redirect_refused(), c.refused);
    EXPECT_EQ(site.request_count() - before, c.site_requests);
  }
  // The second recorded request is the followed redirect of the first case: "next" resolved
  // against /spindra/.
  EXPECT_EQ(site.requests()[1].request_line(), "GET /spindra/next HTTP/1.1");
  // The off-site server is never contacted, not even for the redirect that named it.
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_NE(
      Log().find("Redirect away from 127.0.0.1:" + std::to_string(site.port()) + " not followed\n"),
      std::string::npos);
  EXPECT_EQ(Log().find("/private"), std::string::npos);
}

TEST_F(HttpClientTest, HttpsFetchesWithAVerifiedCertificate) {
  LoopbackHttpsServer server(LoopbackHttpServer::Response("200 OK", "", "secret file"));
  ASSERT_TRUE(server.ready());
  // Trusting the test server's own CA lets the certificate check pass for 127.0.0.1.
  SetHttpsTrustFile(server.ca_path());
  Received got;
  EXPECT_EQ(
      HttpGetSite({true, "127.0.0.1", server.port()}, "/spindra/x", Collect, &got, 1, nullptr, 0),
      200);
  EXPECT_EQ(got.all(), "secret file");
  ASSERT_EQ(server.requests().size(), 1u);
  // A prefix check: inside TLS the request line carries only the path.
  EXPECT_EQ(server.requests()[0].rfind("GET /spindra/x HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(server.requests()[0].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
}

// The request, cookies and all, never leaves before the certificate passed.
TEST_F(HttpClientTest, AnUntrustedOrWrongHostCertificateGetsNoRequest) {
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
    // Each case swaps the trust file before fetching. Both fail in the handshake, so the status is
    // 0 and the server records no request at all.
    SetHttpsTrustFile(c.trust);
    Received got;
    EXPECT_EQ(
        HttpGetSite({true, c.host, server.port()}, "/spindra/x", Collect, &got, 1, nullptr, 0), 0);
    EXPECT_EQ(got.all(), "");
  }
  EXPECT_TRUE(server.requests().empty());
  // The wrong-name case logs its handshake failure with the name it tried.
  EXPECT_NE(Log().find("TLS handshake with localhost failed"), std::string::npos) << Log();
}

TEST_F(HttpClientTest, HttpsGoesThroughTheProxyInATunnel) {
  // The second argument is the status answered to CONNECT: 200 here opens the tunnel, and 403 in a
  // later test makes the client log a refusal. The client connects only to the proxy, so port 8443
  // is named but never dialled.
  LoopbackHttpsServer tunnel(LoopbackHttpServer::Response("200 OK", "", "through"), 200);
  ASSERT_TRUE(tunnel.ready());
  SetHttpsTrustFile(tunnel.ca_path());
  SetProxySettings("127.0.0.1", tunnel.port(), "user", "pass");
  Received got;
  EXPECT_EQ(HttpGetSite({true, "127.0.0.1", 8443}, "/spindra/x", Collect, &got, 1, nullptr, 0),
            200);
  EXPECT_EQ(got.all(), "through");
  ASSERT_EQ(tunnel.connects().size(), 1u);
  const std::string connect = tunnel.connects()[0];
  // The CONNECT names the site's host and port in both its line and its Host header, and carries
  // the proxy credentials.
  EXPECT_EQ(connect.rfind("CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n", 0), 0u)
      << connect;
  EXPECT_NE(connect.find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
  // Inside the tunnel the request is the site's own: no absolute URL, and the
  // proxy's credentials stay with the proxy.
  ASSERT_EQ(tunnel.requests().size(), 1u);
  EXPECT_EQ(tunnel.requests()[0].rfind("GET /spindra/x HTTP/1.1\r\n", 0), 0u);
  // No Authorization of any kind appears inside the tunnel.
  EXPECT_EQ(tunnel.requests()[0].find("Authorization"), std::string::npos);
}

// A run that checks its targets asks the proxy for a tunnel to the address
// it checked (the proxy would resolve the name anew), and never reaches the
// proxy for a refused one; the certificate is still checked against the name.
TEST_F(HttpClientTest, AnHttpsTunnelNamesTheCheckedAddress) {
  LoopbackHttpsServer tunnel(LoopbackHttpServer::Response("200 OK", "", "x"), 200);
  ASSERT_TRUE(tunnel.ready());
  SetHttpsTrustFile(tunnel.ca_path());
  SetProxySettings("127.0.0.1", tunnel.port(), "", "");
  RunContextRef run = NewRunContext();
  // The expectations below show the policy refusing the address pinned for lan.example and
  // allowing the one pinned for tests.example; the pins fix what each name resolves to.
  run->target_policy = {true, false, "https://site.example"};
  ASSERT_TRUE(run->names.Pin("tests.example", *platform::SockAddr::Parse("93.184.216.34", 0)));
  ASSERT_TRUE(run->names.Pin("lan.example", *platform::SockAddr::Parse("192.168.1.20", 0)));
  // The requests below run while this run is attached.
  ScopedRun attached(run);

  // Refused before any connection: the proxy sees no CONNECT.
  EXPECT_EQ(HttpGetSite({true, "lan.example", 443}, "/x", nullptr, nullptr, 1, nullptr, 0), 0);
  EXPECT_TRUE(tunnel.connects().empty());
  // The stand-in's certificate is not for tests.example: the tunnel opens,
  // the request never goes.
  EXPECT_EQ(HttpGetSite({true, "tests.example", 443}, "/x", nullptr, nullptr, 1, nullptr, 0), 0);
  ASSERT_EQ(tunnel.connects().size(), 1u);
  // The CONNECT names the pinned address rather than the name, yet the certificate is still
  // checked against tests.example and fails, so no request goes through.
  EXPECT_EQ(tunnel.connects()[0].rfind("CONNECT 93.184.216.34:443 HTTP/1.1\r\n", 0), 0u)
      << tunnel.connects()[0];
  EXPECT_TRUE(tunnel.requests().empty());
}

TEST_F(HttpClientTest, AProxyThatRefusesTheTunnelEndsTheFetch) {
  // The 403 answer to CONNECT ends the fetch with status 0 before any request goes through the
  // tunnel.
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
TEST_F(HttpClientTest, HostsThatCannotBeNamesAreRefused) {
  LoopbackHttpServer server([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "x"));
  });
  // A proxy is set so that even a proxied request would land on this server; zero requests
  // afterwards show that each host was refused before connecting.
  SetProxySettings("127.0.0.1", server.port(), "", "");
  for (const char* host : {"", "site.test\r\nX-Evil: 1", "site test", "site.test/x", "a%0d"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(HttpGetUrl(host, 80, "/", nullptr, nullptr, 1, nullptr, 0), 0);
    // The POST has no writer and no callback, and still returns 0 without reaching the server.
    EXPECT_EQ(HttpPostUrl(host, 80, "/", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(HttpGetSite({false, host, 80}, "/", nullptr, nullptr, 1, nullptr, 0), 0);
  }
  EXPECT_EQ(server.request_count(), 0u);
  // The rejected host text, with its line break, never shows up in the log.
  EXPECT_EQ(Log().find("\nX-Evil"), std::string::npos);
}

}  // namespace
}  // namespace ombrel::engine
