// A test server confirms the page's site: when it must be asked, what counts
// as its permission, and a page's test against the reference test server.

#include "session/site_confirmation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/agent_log.h"
#include "base/log_path_test_util.h"
#include "engine/core/handle.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/reference_server_test_util.h"
#include "engine/core/run_context.h"
#include "platform/clock.h"
#include "session/measurement.h"

namespace ombrel::session {
namespace {

using engine::testutil::LoopbackHttpServer;
using engine::testutil::RecordedRequest;
using Need = SiteConfirmation::Need;

// Builds the PageOrigin the session would hold: a null header leaves present false (a local
// program), while a header that parses to no site, such as "null" below, has present true and no
// site, which ConfirmationNeeded answers with kRefuse.
PageOrigin OriginOf(const char* header) {
  PageOrigin origin;
  if (header == nullptr) return origin;
  origin.present = true;
  origin.site = ParseOrigin(header);
  origin.text = header;
  return origin;
}

TEST(SiteConfirmationTest, OnlyAServerThatIsNotThePagesOwnSiteIsAsked) {
  struct Case {
    const char* origin;  // null: no Origin header
    const char* test_to;
    Need need;
    const char* host;
  } cases[] = {
      {nullptr, "anywhere.example:8080", Need::kNone, ""},
      {"null", "site.example", Need::kRefuse, ""},
      {"http://site.example", "site.example", Need::kNone, ""},
      {"http://site.example", "SITE.example:80", Need::kNone, ""},
      {"http://site.example:8080", "site.example:8080", Need::kNone, ""},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", Need::kNone, ""},
      // Another port of the same host is another server.
      {"http://site.example", "site.example:8080", Need::kAsk, "site.example"},
      {"http://site.example:8080", "site.example", Need::kAsk, "site.example"},
      // The engine speaks plain HTTP to port 80 of a text without a port.
      {"https://site.example", "site.example", Need::kAsk, "site.example"},
      {"http://site.example", "tests.example", Need::kAsk, "site.example"},
      {"http://127.0.0.1:8080", "localhost:8080", Need::kAsk, "127.0.0.1"},
      {"http://localhost:8080", "127.0.0.1:9000", Need::kAsk, "localhost"},
      // A port the engine does not take names port 80.
      {"http://site.example", "site.example:99999", Need::kNone, ""},
      // No server, no test traffic.
      {"http://site.example", "", Need::kNone, ""},
  };
  // SCOPED_TRACE labels any failure with the origin and server text of its case.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin ? c.origin : "(none)") + " -> " + c.test_to);
    const SiteConfirmation got = ConfirmationNeeded(OriginOf(c.origin), c.test_to);
    // The enum class is cast so a failure prints a plain number.
    EXPECT_EQ(static_cast<int>(got.need), static_cast<int>(c.need));
    EXPECT_EQ(got.site_host, c.host);
  }
}

// Points the agent log at a test path so AgentLog can read back what TestServerConfirmsSite logged
// when it refused.
class ConfirmsSiteTest : public ::testing::Test {
 protected:
  void SetUp() override { base::SetAgentLogPath(base::TestLogPath()); }
  std::string AgentLog() {
    std::ifstream in(base::AgentLogPath());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// The `elsewhere` server would confirm the site, but it serves only as the redirect target: the
// 302 case must still be refused because summary.redirects is not zero. Only a '*' or '-' after
// the host permits, so 'L', 'X' or no verdict fail, and so does "evil.example*", an answer about
// another host. The 8000 padding spaces push the body past the 4096-byte answer limit.
TEST_F(ConfirmsSiteTest, OnlyThePermissionOfTheServerAskedCounts) {
  LoopbackHttpServer elsewhere([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "site.example*"));
  });
  struct Case {
    const char* name;
    std::string reply;
    bool confirmed;
  } cases[] = {
      {"permitted", LoopbackHttpServer::Response("200 OK", "", "site%2Eexample%2A"), true},
      {"permitted with session", LoopbackHttpServer::Response("200 OK", "", "site.example-"), true},
      {"not permitted", LoopbackHttpServer::Response("200 OK", "", "site.exampleX"), false},
      {"test limit", LoopbackHttpServer::Response("200 OK", "", "site.exampleL"), false},
      {"no verdict", LoopbackHttpServer::Response("200 OK", "", "site.example"), false},
      {"another site", LoopbackHttpServer::Response("200 OK", "", "evil.example*"), false},
      {"not found", LoopbackHttpServer::Response("404 Not Found", "", "site.example*"), false},
      {"redirected to a server that would permit it",
       LoopbackHttpServer::Response(
           "302 Found", "Location: http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/\r\n",
           ""),
       false},
      {"an answer too long to be one",
       LoopbackHttpServer::Response("200 OK", "", "site.example*" + std::string(8000, ' ')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so request_count sees only this case's request.
    LoopbackHttpServer server(
        [&](const RecordedRequest&, LoopbackHttpServer::Connection& conn) { conn.Send(c.reply); });
    // TestServerConfirmsSite runs on the calling thread's run, so each call needs one.
    engine::ScopedRun run(engine::NewRunContext());
    const std::string test_to = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(TestServerConfirmsSite(test_to, "site.example"), c.confirmed);
    // The asked server gets exactly one request, the dh query with the host as sent
    // ("site.example" passes UrlEncode unchanged).
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].request_line(), "GET /spindra/maysite?dh=site.example HTTP/1.1");
    // Every refusal is logged with the server text as the page gave it.
    if (!c.confirmed) {
      EXPECT_NE(AgentLog().find("Test server " + test_to), std::string::npos) << AgentLog();
    }
  }
  // No one listens on a free port, so there is no 200 answer and no confirmation.
  const int nobody = platform::FreeLoopbackPort();
  EXPECT_FALSE(TestServerConfirmsSite("127.0.0.1:" + std::to_string(nobody), "site.example"));
}

// ---------------------------------------------------------------------------
// A page's test against the reference test server.

using engine::testutil::ReferenceServer;

// A test whose engine part only records that it was reached.
class RecordingTest : public CQLNTest {
 public:
  using CQLNTest::CQLNTest;
  // `created` is set only when the run gets past the confirmation to the engine part.
  int CreateTest(const std::string&) override {
    created = true;
    return 0;
  }
  int StartTest() override { return 0; }
  int GetProgress() override { return 100; }
  int GetState() override { return engine::kStateComplete; }
  // The last message the page sees after a served run.
  void OnTestEnd() override { SendToPage("results"); }
  bool created = false;
};

class PageTestTest : public ConfirmsSiteTest {
 protected:
  // deliver strips the routing prefix up to '>' ("Skt=4>results" becomes "results") and keeps the
  // text under mutex_, the same lock RunFor takes to read sent_.
  void SetUp() override {
    ConfirmsSiteTest::SetUp();
    SessionSettings s;
    s.clock = &clock_;
    s.deliver = [this](std::string_view routed) {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(routed.substr(routed.find('>') + 1));
      return true;
    };
    handler_ = std::make_shared<QLNTestInstance>(std::move(s));
  }

  // Runs a test for a page of `origin` (null: a local program) against
  // test_to; returns what the page was sent.
  std::vector<std::string> RunFor(const char* origin, const std::string& test_to, bool* created) {
    // A new socket id for each run, so no run sees another's connection.
    const int socket = next_socket_++;
    // Only a page's connection is opened with an origin; without ConnectionOpened the run counts
    // as a local program with no Origin header.
    if (origin != nullptr) handler_->ConnectionOpened(socket, std::string(origin));
    TestRequest request;
    request.owner = handler_;
    request.socket_id = socket;
    // testto names the server the run must settle about; testtype=fake reaches RecordingTest.
    request.request_text = "!!010100000012020000testtype=fake&testto=" + test_to;
    RecordingTest test(request);
    test.RunTest();
    *created = test.created;
    if (origin != nullptr) handler_->ConnectionClosed(socket);
    std::lock_guard lock(mutex_);
    // Empties sent_ for the next case while returning this run's messages.
    return std::exchange(sent_, {});
  }

  platform::FakeClock clock_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::shared_ptr<QLNTestInstance> handler_;
  int next_socket_ = 4;
};

// A page served from this machine tests against a second test server: one
// that permits the page's site is served, one that does not is never
// reached by the test.
TEST_F(PageTestTest, ASecondTestServerServesOnlyThePagesItPermits) {
  ReferenceServer permitting;
  ASSERT_TRUE(permitting.Start({}));  // permits 127.0.0.1 and localhost
  ReferenceServer refusing;
  ASSERT_TRUE(refusing.Start({"--allow-site", "other.example"}));
  // The origin's port is a free one, so it is never either server's port and every page case is
  // kAsk.
  const std::string page_origin =
      "http://127.0.0.1:" + std::to_string(platform::FreeLoopbackPort());
  const std::vector<std::string> served = {"%%010100010100020000", "results"};
  // A refused run sends only the forbidden error and never reaches CreateTest.
  const std::vector<std::string> refused = {CQLNTest::BuildErrorMessage(engine::kErrForbidden)};
  struct Case {
    const char* name;
    const char* origin;
    const ReferenceServer* server;
    std::vector<std::string> page_sees;
    bool created;
  } cases[] = {
      {"a server that permits the site", page_origin.c_str(), &permitting, served, true},
      {"a server that does not", page_origin.c_str(), &refusing, refused, false},
      {"a local program needs no permission", nullptr, &refusing, served, true},
  };
  // The local-program case uses the refusing server, showing that no question is asked without an
  // Origin header.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool created = false;
    EXPECT_EQ(RunFor(c.origin, c.server->Text(), &created), c.page_sees);
    EXPECT_EQ(created, c.created);
  }
  // The refusal names the server and the site host taken from the page's origin.
  EXPECT_NE(AgentLog().find("Test server " + refusing.Text() +
                            " does not permit the site 127.0.0.1: test refused\n"),
            std::string::npos)
      << AgentLog();
}

// The page's own site is its test server: nothing is asked.
TEST_F(PageTestTest, ThePagesOwnSiteIsNotAsked) {
  // If it were asked, this site would answer 'X' (not permitted); the request count of zero below
  // proves no question was sent, since host and port equal the origin's.
  LoopbackHttpServer site([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "127.0.0.1X"));
  });
  const std::string own = "127.0.0.1:" + std::to_string(site.port());
  bool created = false;
  EXPECT_EQ(RunFor(("http://" + own).c_str(), own, &created),
            (std::vector<std::string>{"%%010100010100020000", "results"}));
  EXPECT_TRUE(created);
  EXPECT_EQ(site.request_count(), 0u);
}

}  // namespace
}  // namespace ombrel::session
