/*
 * Tests the form codec and the page message handler. A fixture builds a QLNTestInstance whose
 * clock, delivery, HTTP client, consent store, updater and ticket switch are recorders on the
 * fixture. Each test feeds routed page messages in through HandleRoutedMessage. It then reads what
 * was delivered, fetched, logged and asked, with the shared vectors guarded by the fixture's
 * mutex. Page waits for WaitIdle after each message, so forwarding, test and consent workers have
 * finished before assertions read the recorders. Make replaces the handler and with it every
 * session, so a test that changes settings calls Make before Permit or ConnectionOpened.
 */
#include "session/page_commands.h"

#include <gtest/gtest.h>

#include "base/log_path_test_util.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "base/agent_log.h"
#include "engine/core/loopback_http_server_test_util.h"
#include "engine/core/run_context.h"
#include "platform/wait_until_test_util.h"
#include "session/default_bindings.h"
#include "session/message_format.h"
#include "session/page_limits.h"
#include "session/site_consent_test_util.h"

namespace ombrel::session {
namespace {

using platform::testing_support::WaitUntil;
using testing_support::Allowed;
using testing_support::Denied;
using testing_support::FakeConsent;

// A page message of `group` and `code` whose segment 1 is seg1 and segment 2 seg2.
std::string PageText(const std::string& group, int code, const std::string& seg1 = "",
                     const std::string& seg2 = "") {
  // Builds the message as "!!010100", the code as four digits, the group, "020", then segment 1's
  // length plus 20 as three digits, then segment 1 and segment 2. That length field is how the two
  // segments are told apart. For example, PageText("14", 0, "250", "42") ends in "14", "020",
  // FormatNumber(23, 3), "250", "42".
  return "!!010100" + FormatNumber(code, 4) + group + "020" +
         FormatNumber(static_cast<long long>(seg1.size()) + 20, 3) + seg1 + seg2;
}

// Expected help links use the default help_host of SessionSettings, so they match only handlers
// built without another help host.
std::string Help(const std::string& path) {
  return "https://help.ombrel.example" + path;
}

// The refusal text shared by every not-permitted answer the tests expect, always followed by the
// ec_515 help link.
const std::string kNotPermittedText =
    "Web tests for public users have not been permitted. To learn why please contact the test "
    "provider. To learn more about this click here.";

// Records everything the handler sends out, so tests can compare it with exact expected strings.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log path is set before the handler exists, so LogText and AgentLogPath read what this
    // handler writes.
    base::SetAgentLogPath(base::TestLogPath());
    Make();
  }

  // Fills clock, connection_leaving, consent, permission_asked and server_app_version only where
  // the caller left them empty. It always replaces chunk_pause_ms, deliver, http_get,
  // set_tickets_off and request_app_update. A test that needs its own delivery or HTTP client
  // therefore builds the handler itself.
  void Make(SessionSettings s = SessionSettings()) {
    if (!s.clock) s.clock = &clock;
    // Never leaving, so delayed echoes run for their whole delay unless a test says otherwise.
    if (!s.connection_leaving) s.connection_leaving = [](int) { return false; };
    // No pause between forwarded chunks, so chunked bodies arrive without the clock moving.
    s.chunk_pause_ms = 0;
    s.deliver = [this](std::string_view routed) {
      std::lock_guard lock(mutex);
      sent.emplace_back(routed);
      return true;
    };
    // Answers from `site` by path alone and returns 404 for an unknown path without touching body.
    // It records host plus path and the target policy of the thread that fetches.
    s.http_get = [this](const std::string& host, const std::string& path, std::string* body) {
      std::lock_guard lock(mutex);
      requests.push_back(host + path);
      // ActiveRun is read on the fetching thread, so this records what that worker was held to,
      // not the fixture's thread.
      policies.push_back(engine::ActiveRun().target_policy);
      auto it = site.find(path);
      if (it == site.end()) return 404;
      *body = it->second.second;
      return it->second.first;
    };
    s.set_tickets_off = [this] { tickets_off = true; };
    // The fixture keeps the same FakeConsent, so a test can set decisions after Make and the
    // handler sees them. The consent test replaces it before each Make.
    if (!s.consent) s.consent = consent;
    if (!s.permission_asked) {
      s.permission_asked = [this](int socket) {
        std::lock_guard lock(mutex);
        asked_permission.push_back(socket);
      };
    }
    if (!s.server_app_version) {
      s.server_app_version = [this](int* major, int* minor) {
        // A negative major makes the updater answer -1, the contract's "unknown". The fixture
        // starts at -1, so tests have no updater unless they set a version.
        if (server_major < 0) return -1;
        *major = server_major;
        *minor = server_minor;
        return 0;
      };
    }
    // Always replaced. It records who asked and returns 0, so a test checks the asker's name,
    // never an outcome.
    s.request_app_update = [this](const std::string& asker) {
      std::lock_guard lock(mutex);
      update_requests.push_back(asker);
      return 0;
    };
    // Held in a shared_ptr as the handler requires, since its worker threads take shares of it.
    handler = std::make_shared<QLNTestInstance>(std::move(s));
  }

  // Waits up to 20 s for every worker to end, so asynchronous answers are already in `sent` when
  // the test calls Take.
  void Page(int socket, const std::string& message) {
    handler->HandleRoutedMessage(MakeRoutedMessage(socket, message));
    ASSERT_TRUE(handler->WaitIdle(20000));
  }

  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    // exchange empties the recorder, so each Take returns only what arrived since the previous
    // one.
    return std::exchange(sent, {});
  }

  std::vector<std::string> TakeRequests() {
    std::lock_guard lock(mutex);
    return std::exchange(requests, {});
  }

  // Gives the session a site host and feeds it a "host*" answer, which MayHostAnswers shows
  // permits. The answer is then discarded. A page with a web Origin also needs the consent store
  // to allow that origin first, as the update test does.
  void Permit(int socket, const std::string& host = "site.test") {
    auto s = handler->GetSession(socket);
    s->SetSiteHost(host);
    handler->HandleMayHostAnswer(host + "*", host, s);
    ASSERT_EQ(s->Permitted.load(), 1);
    Take();
  }

  // Reads the whole test log file, so a search finds lines from any earlier step of the same test.
  std::string LogText() {
    std::ifstream in(base::TestLogPath());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  platform::FakeClock clock;
  std::mutex mutex;
  std::vector<std::string> sent;
  std::vector<std::string> requests;
  // What each fetch's thread was held to when it fetched.
  std::vector<engine::TargetPolicy> policies;
  std::vector<int> asked_permission;
  std::shared_ptr<FakeConsent> consent = std::make_shared<FakeConsent>();
  // A path not listed here answers 404 with no body.
  std::map<std::string, std::pair<int, std::string>> site;  // path -> status, body
  bool tickets_off = false;
  // -1 for the major means no updater version is known until a test sets one.
  int server_major = -1, server_minor = 0;
  std::vector<std::string> update_requests;  // who asked
  std::shared_ptr<QLNTestInstance> handler;
};

// Each case checks both directions. "\xff\x01.-" shows that '.' and '-' are escaped too, since
// only letters, digits, '/' and space escape differently. The NUL case needs the length-taking
// string constructor, or the text would end at the NUL.
TEST(FormCodec, EncodesAndDecodes) {
  struct Case {
    std::string plain, encoded;
  };
  const Case cases[] = {
      {"a b/C9", "a+b/C9"},
      {"x=1&y=2", "x%3D1%26y%3D2"},
      {"\xff\x01.-", "%FF%01%2E%2D"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(FormEncode(c.plain), c.encoded);
    EXPECT_EQ(FormDecode(c.encoded), c.plain);
  }
  // Empty text is special-cased in both directions and never yields an empty string.
  EXPECT_EQ(FormEncode(""), "Z");
  EXPECT_EQ(FormDecode(""), "Z");
}

// "%ab" shows that lower-case hex digits decode. In "%%41" the first '%' is followed by "%4", not
// two hex digits, so it is kept, and "%41" then decodes to 'A'.
TEST(FormCodec, DecodingKeepsWhatIsNotAnEscape) {
  struct Case {
    const char* encoded;
    const char* plain;
  };
  const Case cases[] = {
      {"%ab", "\xab"}, {"100%", "100%"}, {"%4", "%4"},   {"%zz1", "%zz1"},
      {"a+b", "a b"},  {"%2", "%2"},     {"%%41", "%A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(FormDecode(c.encoded), c.plain);
  }
}

// The status and version groups answer a page that was never permitted. The status answer ends
// with the kind code and then the status code, "0000" before anything is set.
TEST_F(HandlerTest, StatusAndVersionQueriesNeedNoPermission) {
  Page(5, PageText("08", 0));
  Page(5, PageText("99", 999));
  EXPECT_EQ(Take(), (std::vector<std::string>{"Skt=5>%%0101001100080200000000",
                                              "Skt=5>%%0101000999010200005.67"}));
  // Setting kind "07" and status "13" makes the status answer end in "0713".
  handler->GetSession(5)->TestKindCode.Set("07");
  handler->GetSession(5)->TestStatusCode.Set("13");
  Page(5, PageText("08", 0));
  EXPECT_EQ(Take(), std::vector<std::string>{"Skt=5>%%0101001100080200000713"});
  // Each page is told its own codes, never another page's.
  Page(6, PageText("08", 0));
  EXPECT_EQ(Take(), std::vector<std::string>{"Skt=6>%%0101001100080200000000"});
}

// Each malformed form is dropped silently: not even an error answer is delivered.
TEST_F(HandlerTest, MalformedMessagesAreDropped) {
  const std::string cases[] = {
      "!!010100000008020000",        // no "Skt=" prefix
      "Skt=5>%%010100000008020000",  // no ">!!"
      "Skt=5>!!0101000000080200x0",  // a letter in the header
      "Skt=5>!!01010000000802",      // header cut short
      "Skt=5>!!010100000077020000",  // unknown group
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    handler->HandleRoutedMessage(c);
  }
  EXPECT_TRUE(Take().empty());
}

TEST_F(HandlerTest, GatedGroupsWaitForThePermission) {
  site["/spindra/x.txt"] = {200, "hello"};
  // A real file in the temp directory, so group "13" has something to send once permitted.
  std::ofstream(std::filesystem::temp_directory_path() / "ombrel_session_test.txt") << "file";
  SessionSettings s;
  s.test_file = (std::filesystem::temp_directory_path() / "ombrel_session_test.txt").string();
  Make(std::move(s));
  const std::string gated[] = {
      PageText("11", 0, "", "/spindra/x.txt"),
      PageText("12", 0, "", "testtype=nothing"),
      PageText("13", 0),
      PageText("14", 0, "5", "7"),
      PageText("16", 0, "", "/spindra/x.txt?a=b"),
  };
  // Before the permission, none of the gated groups answers or fetches anything.
  for (const std::string& m : gated) {
    SCOPED_TRACE(m);
    Page(3, m);
    EXPECT_TRUE(Take().empty());
  }
  EXPECT_TRUE(TakeRequests().empty());

  Permit(3);
  Page(3, PageText("13", 0));
  // Segment 1 is the delay in ms and segment 2 the text echoed back; the answer ends in "42".
  Page(3, PageText("14", 0, "250", "42"));
  Page(3, PageText("11", 0, "", "/spindra/x.txt"));
  auto out = Take();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "Skt=3>file");
  EXPECT_EQ(out[1], "Skt=3>%%01010011001402000042");
  // The forwarded body arrives as the last chunk, so its metadata ends with eof=yes before the
  // data.
  EXPECT_TRUE(out[2].ends_with("&eof=yes&data=hello")) << out[2];
}

// The fake clock moves by each sleep, so the elapsed time equals the delay slept. 10000 is the
// largest delay accepted. 10001, the largest 32-bit value and a number beyond 64 bits all get the
// invalid-parameters answer with no sleep at all.
TEST_F(HandlerTest, DelayedEchoSleepsOnTheClockUpToItsLimit) {
  Permit(3);
  const std::string invalid =
      "Skt=3>%%010100040001020000The parameters used for the test are invalid. Please contact "
      "the test provider and report the issue.";
  struct Case {
    const char* delay;
    int64_t slept;
    std::string want;
  };
  const Case cases[] = {
      {"1500", 1500, "Skt=3>%%010100110014020000-9"},
      {"10000", 10000, "Skt=3>%%010100110014020000-9"},
      {"10001", 0, invalid},
      {"2147483647", 0, invalid},
      {"99999999999999999999", 0, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    int64_t before = clock.NowMs();
    Page(3, PageText("14", 0, c.delay, "-9"));
    EXPECT_EQ(clock.NowMs() - before, c.slept);
    EXPECT_EQ(Take(), std::vector<std::string>{c.want});
  }
}

TEST_F(HandlerTest, DelayedEchoEndsWhenThePageIsLeaving) {
  // The wait holds the thread that would read the page's close, so it asks
  // the connection itself between its pauses.
  int asked = 0;
  SessionSettings s;
  // True from the third call on: the wait stops after two checks with the clock 200 ms on, and no
  // echo is sent.
  s.connection_leaving = [&](int socket_id) {
    EXPECT_EQ(socket_id, 3);
    return ++asked > 2;
  };
  Make(std::move(s));
  Permit(3);
  const int64_t before = clock.NowMs();
  Page(3, PageText("14", 0, "10000", "1"));
  EXPECT_EQ(clock.NowMs() - before, 200);
  EXPECT_TRUE(Take().empty());
}

// The echo's wait runs on the calling thread, so HandleRoutedMessage is called directly, and it
// has returned once the wait has stopped.
TEST_F(HandlerTest, DelayedEchoEndsWhenThePageCloses) {
  // A clock on which the page's connection ends during the first pause.
  struct ClosingClock : platform::Clock {
    int64_t now = 0;
    std::function<void()> on_sleep;
    int64_t NowMs() override { return now; }
    void SleepMs(int64_t ms) override {
      now += ms;
      if (auto f = std::exchange(on_sleep, nullptr)) f();
    }
  } closing;
  SessionSettings s;
  s.clock = &closing;
  Make(std::move(s));
  // Opening a connection gives the session a closed flag. Without it the session would count as a
  // local caller and could never close.
  handler->ConnectionOpened(3, std::nullopt);
  Permit(3);
  auto page = handler->GetSession(3);
  // Armed after Permit, so no earlier sleep triggers it. The exchange in SleepMs makes it fire
  // only once.
  closing.on_sleep = [&] { handler->ConnectionClosed(3); };
  handler->HandleRoutedMessage(MakeRoutedMessage(3, PageText("14", 0, "10000", "1")));
  EXPECT_TRUE(page->PageClosed());
  // At most one pause passed: the wait noticed the close instead of running out its 10000 ms.
  EXPECT_LE(closing.now, 100);
  EXPECT_TRUE(Take().empty());
}

TEST_F(HandlerTest, AccessCodeAndUpdateCommands) {
  // Two access codes that differ only in their last character get different answers.
  Page(1, PageText("09", 248, "8#toWq4k62"));
  Page(1, PageText("09", 248, "8#toWq4k6"));
  EXPECT_EQ(Take(),
            (std::vector<std::string>{"Skt=1>%%010100025101000000", "Skt=1>%%010100055201000000"}));
  // Code 550 reads the page's own UpdateOptional. With 0 it sets status "03" and sends the
  // cannot-proceed text with a help link. With 1 it sets status "04" and sends the plain answer.
  handler->GetSession(1)->UpdateOptional = 0;
  Page(1, PageText("09", 550));
  EXPECT_EQ(handler->GetSession(1)->TestStatusCode.Get(), "03");
  handler->GetSession(1)->UpdateOptional = 1;
  Page(1, PageText("09", 550));
  EXPECT_EQ(handler->GetSession(1)->TestStatusCode.Get(), "04");
  auto out = Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].starts_with(
      "Skt=1>%%010100055101020095The test cannot proceed without an update. For more information "
      "click here. " +
      Help("/ombrel/support/soupdate.html?cv=")))
      << out[0];
  EXPECT_EQ(out[1], "Skt=1>%%010100025101000000");
}

TEST_F(HandlerTest, OnlyAPermittedPageAsksForTheUpdateAndTheUpdaterHearsWhoAsked) {
  // Not permitted: the page is told so and the updater hears nothing.
  handler->ConnectionOpened(1, "https://www.site.test");
  // Not yet allowed by the user and not permitted: refused, with status left unchanged.
  Page(1, PageText("09", 250));
  EXPECT_EQ(Take(), (std::vector<std::string>{"Skt=1>%%010100050501020155" + kNotPermittedText +
                                              Help("/ombrel/support/ec_515.html")}));
  EXPECT_TRUE(update_requests.empty());
  EXPECT_NE(handler->GetSession(1)->TestStatusCode.Get(), "02");

  // The consent store is keyed by the canonical origin with its default port written out.
  consent->Set("https://www.site.test:443", Allowed());
  Permit(1, "www.site.test");
  Page(1, PageText("09", 250));
  EXPECT_EQ(Take(), (std::vector<std::string>{"Skt=1>%%010100025201000000"}));
  EXPECT_EQ(handler->GetSession(1)->TestStatusCode.Get(), "02");
  // A local program without an Origin is named as one.
  Permit(2);
  Page(2, PageText("09", 250));
  EXPECT_EQ(update_requests,
            (std::vector<std::string>{"https://www.site.test", "a local program"}));
}

// The server's version of 5 and 90 lies inside page 1's range, which is why page 1 is told it
// cannot go on without the update.
TEST_F(HandlerTest, EachPageNegotiatesForItself) {
  server_major = 5;
  server_minor = 90;
  // Page 1 cannot go on without the update; page 2 accepts the running
  // version. What page 2 says afterwards must not let page 1 go on.
  Page(1, PageText("09", 249, "568", "600"));
  Page(2, PageText("09", 249, "500", "600"));
  Take();
  Page(1, PageText("09", 550));
  Page(2, PageText("09", 550));
  const auto out = Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].starts_with("Skt=1>%%010100055101020095")) << out[0];
  // cv is the running version, followed by page 1's own min and max. Page 2's range never leaks
  // into page 1's answer.
  EXPECT_TRUE(out[0].ends_with("cv=567&min=568&max=600")) << out[0];
  EXPECT_EQ(out[1], "Skt=2>%%010100025101000000");
  EXPECT_EQ(handler->GetSession(1)->UpdateOptional.load(), 0);
  EXPECT_EQ(handler->GetSession(2)->UpdateOptional.load(), 1);
}

// Every case first gets the version answer and then exactly one update answer, chosen from the
// page's range, the running version and the updater's version.
TEST_F(HandlerTest, VersionNegotiation) {
  const std::string answer = "Skt=2>%%0301000249010200005.67";
  const std::string required =
      "Skt=2>%%010100055101020093An update to the test environment is required. Click here for "
      "information " +
      Help("/ombrel/support/soupdate.html?cv=");
  const std::string offered =
      "Skt=2>%%010100025001020000There is an update for the test environment available. Would "
      "you like to update?";
  const std::string necessary =
      "Skt=2>%%010100025001020000A necessary test environment update is available, would you "
      "like to update?";
  const std::string incompatible =
      "Skt=2>%%010100055101020112An update to the test environment is necessary. The version on "
      "the server is not compatible." +
      Help("/ombrel/support/ombrelupdatenotcompatible.html");
  struct Case {
    const char* name;
    const char* min;
    const char* max;
    int server_major, server_minor;
    std::string want;
    // Each case seeds UpdateOptional with 7, so a case that must not touch it shows 7 afterwards.
    int optional;  // -1: untouched
  };
  const Case cases[] = {
      {"no updater, in range", "500", "600", -1, 0, "Skt=2>%%010100025101000000", -1},
      {"no updater, too old", "568", "600", -1, 0, required + "567&min=568&max=600", -1},
      {"no updater, too new", "100", "566", -1, 0, required + "567&min=100&max=566", -1},
      {"newer server in range", "500", "600", 5, 80, offered, 1},
      {"server above range", "500", "570", 5, 80, "Skt=2>%%010100025101020000", 1},
      {"server same", "500", "600", 5, 67, "Skt=2>%%010100025101020000", 1},
      {"outside, server outside", "568", "600", 4, 10, incompatible, 1},
      {"outside, server inside", "568", "600", 5, 90, necessary, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_major = c.server_major;
    server_minor = c.server_minor;
    // The same session serves every case. Resetting UpdateOptional and CurrentVersion makes each
    // case prove its own writes.
    auto page = handler->GetSession(2);
    page->UpdateOptional = 7;
    // Reset to 0, so the check that follows proves this version request set it again.
    CurrentVersion = 0;
    Page(2, PageText("09", 249, c.min, c.max));
    EXPECT_EQ(Take(), (std::vector<std::string>{answer, c.want}));
    EXPECT_EQ(page->TestStatusCode.Get(), "01");
    EXPECT_EQ(CurrentVersion.load(), 567);
    EXPECT_EQ(CurrentBuild.load(), 56704);
    EXPECT_EQ(page->MinVersion.load(), atoi(c.min));
    EXPECT_EQ(page->MaxVersion.load(), atoi(c.max));
    EXPECT_EQ(page->UpdateOptional.load(), c.optional < 0 ? 7 : c.optional);
  }
}

// The answer is the host followed by a verdict character. '*' and '-' permit, with different
// codes. 'X' refuses the domain, 'L' reports the limit, and anything else, or nothing after the
// host, is unknown. An answer for another host, or an empty one, gets the not-permitted refusal.
TEST_F(HandlerTest, MayHostAnswers) {
  const std::string host = "www.site.test";
  struct Case {
    const char* name;
    std::string answer;
    uint8_t permitted;
    std::string want;
  };
  const Case cases[] = {
      {"star", host + "*", 1, "%%010100020001020000v=516"},
      {"dash", host + "-abc", 1, "%%010100020101020000v=516"},
      {"encoded", FormEncode(host + "*"), 1, "%%010100020001020000v=516"},
      {"refused", host + "X", 0,
       "%%010100050201020167The domain the test environment is running on isn't permitted. "
       "Please contact the test provider. For more information, or to contact us click here." +
           Help("/ombrel/support/ec_502.html?url=") + host},
      {"limit", host + "L", 0,
       "%%010100050301020143You have reached the test limit set by the server. Contact your "
       "provider to learn more. To read more about this click here." +
           Help("/ombrel/support/ec_511.html")},
      {"unknown verdict", host + "?", 0, "%%010100050401020000Unknown Mayhost Response"},
      {"only the host", host, 0, "%%010100050401020000Unknown Mayhost Response"},
      {"another host", "other.test*", 0,
       "%%010100050501020155" + kNotPermittedText + Help("/ombrel/support/ec_515.html")},
      {"empty answer", "", 0,
       "%%010100050501020155" + kNotPermittedText + Help("/ombrel/support/ec_515.html")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = handler->GetSession(9);
    // Cleared before each case, so only a permitting verdict can leave it at 1.
    s->Permitted = 0;
    handler->HandleMayHostAnswer(c.answer, host, s);
    EXPECT_EQ(s->Permitted.load(), c.permitted);
    EXPECT_EQ(Take(), std::vector<std::string>{"Skt=9>" + c.want});
  }
}

// Segment 1 is the answer and segment 2 the host. A refused or unknown answer clears a permission
// given earlier, and the next good answer restores it.
TEST_F(HandlerTest, PageSuppliedAnswerResetsThePermissionFirst) {
  Permit(4, "a.test");
  Page(4, PageText("15", 0, "a.test", "a.test"));  // the host alone: refused
  EXPECT_EQ(handler->GetSession(4)->Permitted.load(), 0);
  Page(4, PageText("15", 0, "a.test-", "a.test"));
  EXPECT_EQ(handler->GetSession(4)->Permitted.load(), 1);
  EXPECT_EQ(Take(), (std::vector<std::string>{"Skt=4>%%010100050401020000Unknown Mayhost Response",
                                              "Skt=4>%%010100020101020000v=516"}));
}

// Group 10 fetches the permission question from a site taken from mh when present, otherwise from
// the page address, or from dh when the page host is a wildcard. It appends "&cci=yes" and sets
// status "10". The chosen host also becomes the session's site host.
TEST_F(HandlerTest, SitePermissionRequest) {
  struct Case {
    const char* name;
    std::string page_url, request;
    std::string want_site, want_request;
  };
  const Case cases[] = {
      {"host of the page", "www.site.test/tests/page.html", "/spindra/maysite?dh=www.site.test",
       "www.site.test", "www.site.test/spindra/maysite?dh=www.site.test&cci=yes"},
      {"named by mh", "www.site.test/p", "/spindra/maysite?dh=a.test&mh=b.test:81", "b.test:81",
       // Kept on purpose: the asked host's value is read up to "&cci", not to
       // the next '&', so a port in a later parameter is what gets cut. Site
       // servers have always received the request in this form and answer by
       // "dh=" alone; the remembered site keeps its port ("b.test:81").
       "b.test:81/spindra/maysite?dh=a.test&mh=b.test&cci=yes"},
      {"wildcard page", "*.site.test/p", "/spindra/maysite?dh=c.test", "c.test",
       "c.test/spindra/maysite?dh=c.test&cci=yes"},
      {"port of the asked host is cut", "127.0.0.1:8080/p", "/spindra/maysite?dh=127.0.0.1:8080",
       "127.0.0.1:8080", "127.0.0.1:8080/spindra/maysite?dh=127.0.0.1&cci=yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page(6, PageText("10", 0, c.page_url, c.request));
    EXPECT_EQ(handler->GetSession(6)->SiteHost(), c.want_site);
    EXPECT_EQ(TakeRequests(), std::vector<std::string>{c.want_request});
    EXPECT_EQ(handler->GetSession(6)->TestStatusCode.Get(), "10");
    Take();
  }
  // Not a permission question, or a segment missing: nothing is fetched.
  Page(6, PageText("10", 0, "www.site.test/p", "/spindra/other?dh=x"));
  Page(6, PageText("10", 0, "", "/spindra/maysite?dh=x"));
  Page(6, PageText("10", 0, "www.site.test/p", ""));
  EXPECT_TRUE(TakeRequests().empty());
}

TEST_F(HandlerTest, SiteAnswerToThePermissionRequest) {
  site["/spindra/maysite?dh=www.site.test&cci=yes"] = {200, "www.site.test*"};
  Page(7, PageText("10", 0, "www.site.test/p", "/spindra/maysite?dh=www.site.test"));
  EXPECT_EQ(Take(), std::vector<std::string>{"Skt=7>%%010100020001020000v=516"});
  EXPECT_EQ(handler->GetSession(7)->Permitted.load(), 1);
  // A new request takes the permission away until the site has answered again.
  site.clear();
  Page(7, PageText("10", 0, "www.site.test/p", "/spindra/maysite?dh=www.site.test"));
  EXPECT_EQ(handler->GetSession(7)->Permitted.load(), 0);
}

TEST_F(HandlerTest, APageReachesOnlyTheSiteOfItsOrigin) {
  site["/spindra/maysite?dh=a.example&cci=yes"] = {200, "a.example*"};
  site["/spindra/maysite?dh=a.example&mh=a.example&cci=yes"] = {200, "a.example*"};
  site["/spindra/maysite?dh=192.168.1.1&mh=192.168.1.1&cci=yes"] = {200, "192.168.1.1*"};
  site["/spindra/f.txt"] = {200, "file"};
  const std::string refused =
      "%%010100050501020155" + kNotPermittedText + Help("/ombrel/support/ec_515.html");
  const std::string permitted = "%%010100020001020000v=516";
  const std::string ask_own = PageText("10", 0, "a.example/p", "/spindra/maysite?dh=a.example");
  const std::string answer_own = PageText("15", 0, "a.example*", "a.example");
  const std::string fetch = PageText("11", 0, "", "/spindra/f.txt");
  consent->Set("http://a.example:80", Allowed());
  consent->Set("https://a.example:443", Allowed());
  consent->Set("https://a.example:8443", Allowed());
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    std::vector<std::string> messages;
    std::vector<std::string> want_requests;
    uint8_t want_permitted;
    size_t want_refusals;
  };
  const Case cases[] = {
      {"own site",
       "http://a.example",
       {ask_own, fetch},
       {"a.example/spindra/maysite?dh=a.example&cci=yes", "a.example/spindra/f.txt"},
       1,
       0},
      {"own site, default port written out",
       "http://a.example",
       {PageText("10", 0, "x/p", "/spindra/maysite?dh=a.example&mh=a.example:80")},
       {"a.example:80/spindra/maysite?dh=a.example&mh=a.example&cci=yes"},
       1,
       0},
      {"foreign mh",
       "http://a.example",
       {PageText("10", 0, "a.example/p", "/spindra/maysite?dh=192.168.1.1&mh=192.168.1.1"), fetch},
       {},
       0,
       1},
      {"foreign page address",
       "http://a.example",
       {PageText("10", 0, "192.168.1.1/p", "/spindra/maysite?dh=192.168.1.1")},
       {},
       0,
       1},
      {"another port of the host",
       "http://a.example",
       {PageText("10", 0, "a.example:8080/p", "/spindra/maysite?dh=a.example")},
       {},
       0,
       1},
      {"answer for another host",
       "http://a.example",
       {PageText("15", 0, "192.168.1.1*", "192.168.1.1"), fetch},
       {},
       0,
       1},
      {"own answer, then a fetch from the origin, over https as the page came",
       "https://a.example:8443",
       {answer_own, fetch},
       {"https://a.example:8443/spindra/f.txt"},
       1,
       0},
      {"https on its default port",
       "https://a.example",
       {ask_own, fetch},
       {"https://a.example/spindra/maysite?dh=a.example&cci=yes",
        "https://a.example/spindra/f.txt"},
       1,
       0},
      {"a refusal takes an earlier permission away",
       "http://a.example",
       {answer_own, PageText("15", 0, "b.example*", "b.example"), fetch},
       {},
       0,
       1},
      {"dot-segments",
       "http://a.example",
       {answer_own, PageText("11", 0, "", "/spindra/../admin"),
        PageText("16", 0, "", "/spindra/%2e%2e/admin?x=1")},
       {},
       1,
       2},
      {"opaque origin", "null", {ask_own, answer_own}, {}, 0, 2},
      {"no origin: a local program",
       std::nullopt,
       {PageText("10", 0, "a.example/p", "/spindra/maysite?dh=192.168.1.1&mh=192.168.1.1")},
       {"192.168.1.1/spindra/maysite?dh=192.168.1.1&mh=192.168.1.1&cci=yes"},
       1,
       0},
  };
  // A fresh socket per case, closed at its end, so no origin or permission carries into the next
  // case.
  int socket = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++socket;
    handler->ConnectionOpened(socket, c.origin);
    for (const std::string& m : c.messages) Page(socket, m);
    EXPECT_EQ(TakeRequests(), c.want_requests);
    EXPECT_EQ(handler->GetSession(socket)->Permitted.load(), c.want_permitted);
    auto out = Take();
    // Counts only exact refusal messages, so other answers in `out` do not matter.
    EXPECT_EQ(std::count(out.begin(), out.end(), MakeRoutedMessage(socket, refused)),
              static_cast<long>(c.want_refusals));
    handler->ConnectionClosed(socket);
  }
}

TEST_F(HandlerTest, TheOriginOutlivesAnExpiredSession) {
  // Binds socket 9 to the a.example origin before its session exists.
  handler->ConnectionOpened(9, "http://a.example");
  handler->GetSession(9);
  clock.Advance(handler->settings().session_expiry_ms + 1);
  // Socket 9's session is now idle past the expiry, so this lookup removes it. The connection and
  // its origin stay.
  handler->GetSession(10);  // sweeps 9 out
  // The new session for socket 9 still carries a.example's origin, so an answer for b.example is
  // refused.
  Page(9, PageText("15", 0, "b.example*", "b.example"));
  EXPECT_EQ(handler->GetSession(9)->Permitted.load(), 0);
  // Once the connection is closed, its sessions know it, and its socket
  // number carries no origin any more.
  auto held = handler->GetSession(9);
  EXPECT_FALSE(held->PageClosed());
  handler->ConnectionClosed(9);
  EXPECT_TRUE(held->PageClosed());
  EXPECT_FALSE(handler->GetSession(9)->Origin().present);
}

// Five-byte chunks of a 12-byte body start at 0, 5 and 10 with sizes 5, 5 and 2, and only the last
// has eof=yes. The request "GET spindra/big.txt" is answered under the filename
// "/spindra/big.txt".
TEST_F(HandlerTest, ForwardedBodiesAreSentInChunks) {
  SessionSettings s;
  s.chunk_bytes = 5;  // the production size is 5,000,000; the rule is the same
  Make(std::move(s));
  Permit(8);
  site["/spindra/big.txt"] = {200, "0123456789ab"};
  Page(8, PageText("11", 0, "", "GET spindra/big.txt"));
  auto out = Take();
  ASSERT_EQ(out.size(), 3u);
  const std::string meta = "msgtype=filedata&filename=/spindra/big.txt&format=string&length=12";
  const char* chunks[][4] = {
      {"0", "5", "no", "01234"}, {"5", "5", "no", "56789"}, {"10", "2", "yes", "ab"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string p = meta + "&chunkstart=" + chunks[i][0] + "&chunksize=" + chunks[i][1] +
                    "&eof=" + chunks[i][2] + "&data=";
    // The length field is the metadata length plus 20, which is three digits here, so to_string
    // writes it the same way the handler does.
    EXPECT_EQ(out[i], "Skt=8>%%010100020021020" + std::to_string(p.size() + 20) + p + chunks[i][3]);
  }
}

TEST_F(HandlerTest, NoMoreChunksOnceThePageIsGone) {
  int attempts = 0;
  // Built directly because Make always installs a delivery that succeeds.
  handler = std::make_shared<QLNTestInstance>([&] {
    SessionSettings gone;
    gone.clock = &clock;
    gone.chunk_bytes = 5;
    gone.chunk_pause_ms = 0;
    // Delivery fails at once, as for a page that has gone.
    gone.deliver = [&](std::string_view) {
      ++attempts;
      return false;
    };
    gone.http_get = [](const std::string&, const std::string&, std::string* body) {
      *body = "0123456789ab";
      return 200;
    };
    return gone;
  }());
  // Called on this thread, so the attempt count is final when it returns. One attempt out of three
  // chunks shows that the first failed send stops the rest.
  handler->ForwardGet("site.test", "/spindra/big.txt", 8);
  EXPECT_EQ(attempts, 1);
}

// Through the agent's own HTTP client: a site that redirects its file to
// another place (a service on the user's machine, say) gets a failed fetch,
// and the other place never sees a request.
TEST_F(HandlerTest, ForwardedFetchesStayOnThePagesSite) {
  using engine::testutil::LoopbackHttpServer;
  using engine::testutil::RecordedRequest;
  // Counts every request it gets, so the final check proves the redirect was never followed there.
  LoopbackHttpServer elsewhere([](const RecordedRequest&, LoopbackHttpServer::Connection& c) {
    c.Send(LoopbackHttpServer::Response("200 OK", "", "router admin page"));
  });
  const std::string elsewhere_port = std::to_string(elsewhere.port());
  LoopbackHttpServer own([&](const RecordedRequest& r, LoopbackHttpServer::Connection& c) {
    const std::string line = r.request_line();
    auto redirect = [&c](const std::string& where) {
      c.Send(LoopbackHttpServer::Response("302 Found", "Location: " + where + "\r\n", ""));
    };
    if (line.find("/away.txt") != std::string::npos)
      return redirect("http://127.0.0.1:" + elsewhere_port + "/admin");
    // A redirect to another path on the same site is followed, and the page gets the file.
    if (line.find("/moved.txt") != std::string::npos) return redirect("/spindra/f.txt");
    c.Send(LoopbackHttpServer::Response("200 OK", "", "own file"));
  });
  SessionSettings s;
  s.clock = &clock;
  s.chunk_pause_ms = 0;
  s.connection_leaving = [](int) { return false; };
  s.deliver = [this](std::string_view routed) {
    std::lock_guard lock(mutex);
    sent.emplace_back(routed);
    return true;
  };
  // The agent's own HTTP client, so the redirect rule tested is the one in real use.
  s.http_get = DefaultHttpGet();
  handler = std::make_shared<QLNTestInstance>(std::move(s));
  const std::string site = "127.0.0.1:" + std::to_string(own.port());
  handler->ConnectionOpened(8, "http://" + site);
  Permit(8, site);

  Page(8, PageText("11", 0, "", "/spindra/moved.txt"));
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].ends_with("&data=own file")) << out[0];

  Page(8, PageText("11", 0, "", "/spindra/away.txt"));
  // The failure names the last path component and the redirect's 302 status.
  const std::string fail_text = "away.txt failed to resolve (302). Click for further help.";
  EXPECT_EQ(Take(), std::vector<std::string>{
                        "Skt=8>%%010100051001020" + FormatNumber(fail_text.size() + 20, 3) +
                        fail_text + Help("/ombrel/support/ec_503.html?file=") + "302;away.txt"});
  EXPECT_EQ(elsewhere.request_count(), 0u);
  std::ifstream log(base::AgentLogPath());
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Fetch from " + site + " not followed: it redirects to another site\n"),
            std::string::npos)
      << text;
}

// Each byte of a body that is not text travels as two upper-case hexadecimal digits, with
// format=binary. The fetch sets status "11".
TEST_F(HandlerTest, BinaryBodiesTravelInHexadecimal) {
  Permit(8);
  site["/spindra/b.bin"] = {200, std::string("\x00\x7f\x80\xff", 4)};
  Page(8, PageText("11", 0, "", "/spindra/b.bin"));
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(
      out[0].ends_with("&format=binary&length=4&chunkstart=0&chunksize=4&eof=yes&data="
                       "007F80FF"))
      << out[0];
  EXPECT_EQ(handler->GetSession(8)->TestStatusCode.Get(), "11");
}

// A 403 for initiate.js is told as not permitted, while a 403 for any other file and an empty 200
// body send nothing. A missing actiontext.js gets the action error, and any other 404 names the
// file's last component and the status.
TEST_F(HandlerTest, FailedFetches) {
  Permit(8);
  site["/spindra/initiate.js"] = {403, ""};
  site["/spindra/other.js"] = {403, ""};
  site["/spindra/empty.txt"] = {200, ""};
  const std::string fail_text = "missing.js failed to resolve (404). Click for further help.";
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/spindra/initiate.js",
       {"Skt=8>%%010100050401020155" + kNotPermittedText + Help("/ombrel/support/ec_515.html")}},
      {"/spindra/other.js", {}},
      {"/spindra/empty.txt", {}},
      {"/spindra/actiontext.js",
       {"Skt=8>%%010100040001020000An error occurred when trying to initiate the requested end "
        "of test action."}},
      {"/spindra/dir/missing.js",
       {"Skt=8>%%010100051001020" + FormatNumber(fail_text.size() + 20, 3) + fail_text +
        Help("/ombrel/support/ec_503.html?file=") + "404;missing.js"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Page(8, PageText("11", 0, "", c.path));
    EXPECT_EQ(Take(), c.want);
  }
}

TEST_F(HandlerTest, TicketAnswersSetTheSessionFlag) {
  Permit(8);
  struct Case {
    const char* body;
    uint8_t flag;
  };
  // The flag is 1 only when the body has a third comma-separated field that is not "n", an empty
  // field included. Every case still calls set_tickets_off.
  const Case cases[] = {{"a,b,y", 1}, {"a,b,n", 0}, {"a,b", 0}, {"a,b,,d", 1}, {"a,b,n,d", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    site["/spindra/ticket"] = {200, c.body};
    Page(8, PageText("11", 0, "", "/spindra/ticket"));
    EXPECT_EQ(handler->GetSession(8)->SessionFlag.load(), c.flag);
    EXPECT_EQ(Take().size(), 1u);  // the answer still reaches the page
  }
  EXPECT_TRUE(tickets_off);
}

// Group 16 form-encodes what follows the '?', so "a=1 2&b" is fetched as "a%3D1+2%26b". A path
// without a query fetches nothing.
TEST_F(HandlerTest, EncodedRequest) {
  Permit(8);
  Page(8, PageText("16", 0, "", "/spindra/go.php?a=1 2&b"));
  Page(8, PageText("16", 0, "", "/spindra/noquery"));
  EXPECT_EQ(TakeRequests(), std::vector<std::string>{"site.test/spindra/go.php?a%3D1+2%26b"});
}

// Whatever line ends a page puts in its messages, each of the agent's log
// lines stays one line.
TEST_F(HandlerTest, PageTextInLogLinesStaysOnItsLine) {
  // Line breaks arrive from three places: a routed message without a socket, a group 16 query, and
  // a group 11 path.
  Permit(8);
  handler->HandleRoutedMessage("no socket\nInjected: 1");
  Page(8, PageText("16", 0, "", "/spindra/go.php?a\r\nInjected: 2"));
  Page(8, PageText("11", 0, "", "/spindra/../x\nInjected: 3"));
  std::ifstream log(base::AgentLogPath());
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    // A line starting with "Injected" would mean a page's line break had split a log entry.
    EXPECT_FALSE(line.starts_with("Injected")) << line;
  }
  EXPECT_GT(lines, 0);
}

// A session whose site is the log server has each message mirrored to /spindra/ombrellog, and the
// page still gets both. Spaces and CR LF become %20, %0D and %0A there, and a message starting
// "file" is mirrored as "Bin File Sent" rather than its content.
TEST_F(HandlerTest, MessagesOfTheLogServerSiteAreMirrored) {
  auto s = handler->GetSession(11);
  s->SetSiteHost("log.ombrel.example");
  handler->SendToSession(s, "%%010100110008020000 a\r\nb");
  handler->SendToSession(s, "file x.bin");
  EXPECT_EQ(TakeRequests(),
            (std::vector<std::string>{
                "log.ombrel.example/spindra/ombrellog?%%010100110008020000%20a%0D%0Ab",
                "log.ombrel.example/spindra/ombrellog?Bin%20File%20Sent"}));
  EXPECT_EQ(Take().size(), 2u);
}

// Session 1 is idle 180.999 s at the lookup of 3 and survives. One more ms makes 181 s, the
// default expiry, and the next lookup removes it.
TEST_F(HandlerTest, IdleSessionsExpireAtTheNextLookup) {
  auto old_one = handler->GetSession(1);
  old_one->Permitted = 1;
  clock.Advance(60'000);
  handler->GetSession(2);
  clock.Advance(120'999);  // session 1: 180.999 s idle
  handler->GetSession(3);
  EXPECT_EQ(handler->SessionCount(), 3u);
  clock.Advance(1);  // 181 s
  handler->GetSession(3);
  EXPECT_EQ(handler->SessionCount(), 2u);
  // The holder keeps its record; the page's next message starts afresh.
  EXPECT_EQ(old_one->Permitted.load(), 1);
  EXPECT_EQ(handler->GetSession(1)->Permitted.load(), 0);

  // The session looked up is never swept, however old.
  clock.Advance(1'000'000);
  // By now sessions 1, 3 and 2 are all far past the expiry, but 2 is the one looked up. The other
  // two go, leaving one session.
  auto again = handler->GetSession(2);
  EXPECT_EQ(handler->SessionCount(), 1u);
  EXPECT_EQ(again->SocketId, 2);
}

// The send at 180 s resets session 1's idle time, so at 360 s it is only 180 s idle and survives
// the lookup of 2.
TEST_F(HandlerTest, SendingKeepsASessionAlive) {
  handler->GetSession(1);
  clock.Advance(180'000);
  handler->SendToSocket(1, "x");
  clock.Advance(180'000);
  handler->GetSession(2);
  EXPECT_EQ(handler->SessionCount(), 2u);
}

TEST_F(HandlerTest, NegativeSocketsAlwaysGetANewSession) {
  auto a = handler->GetSession(-1);
  auto b = handler->GetSession(-1);
  EXPECT_NE(a, b);
}

// Four threads each make 2000 sends over sockets 0 to 49. All 8000 must be delivered, and the list
// may hold no more than 50 sessions. The clock moves 100 ms per step, so sessions expire and are
// made again while other threads still use them.
TEST_F(HandlerTest, ConcurrentLookupsAndSends) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 2000; ++i) {
        auto s = handler->GetSession((t * 7 + i) % 50);
        s->SetSiteHost("h" + std::to_string(i));
        handler->SendToSession(s, "m");
        clock.Advance(100);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(handler->SessionCount(), 50u);
  EXPECT_EQ(Take().size(), 8000u);
}


TEST_F(HandlerTest, APageFromAWebSiteNeedsTheUsersConsent) {
  site["/spindra/maysite?dh=a.example&cci=yes"] = {200, "a.example*"};
  const std::string ask = PageText("10", 0, "a.example/p", "/spindra/maysite?dh=a.example");
  const std::string answer = PageText("15", 0, "a.example*", "a.example");
  auto answer_for = [](const std::string& host) { return PageText("15", 0, host + "*", host); };
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    std::string message;
    // An absent decision means the user has never decided about the origin.
    std::optional<SiteDecision> decision;  // what the user decided before
    bool window;                           // whether the user can be asked
    std::optional<SiteDecision> reply;     // the answer to the question; none: no answer
    uint8_t want_permitted;
    bool want_asked;
    const char* want_refusal;  // the log line's reason; nullptr: no refusal
  };
  const Case cases[] = {
      {"allowed", "http://a.example", answer, Allowed(), true, {}, 1, false, nullptr},
      {"allowed, its site asked", "http://a.example", ask, Allowed(), false, {}, 1, false, nullptr},
      {"allowed with the local network", "http://a.example", answer, Allowed(true), false, {}, 1,
       false, nullptr},
      {"denied", "http://a.example", answer, Denied(), true, {}, 0, false,
       "is denied on this computer"},
      {"denied, its site not even asked", "http://a.example", ask, Denied(), true, {}, 0, false,
       "is denied on this computer"},
      {"undecided without a window", "http://a.example", answer, {}, false, {}, 0, false,
       "is not allowed on this computer"},
      {"undecided, the user allows", "http://a.example", ask, {}, true, Allowed(), 1, true,
       nullptr},
      {"undecided, the user denies", "http://a.example", answer, {}, true, Denied(), 0, true,
       "was denied by the user"},
      {"undecided, no answer in time", "http://a.example", answer, {}, true, {}, 0, true,
       "got no answer from the user"},
      {"the question closed without an answer", "http://a.example", answer, {}, true,
       SiteDecision{}, 0, true, "got no answer from the user"},
      {"another port is another origin", "http://a.example:8080", answer, {}, false, {}, 0,
       false, "is not allowed on this computer"},
      {"another scheme is another origin", "https://a.example", answer, {}, false, {}, 0, false,
       "is not allowed on this computer"},
      {"loopback address", "http://127.0.0.2:8080", answer_for("127.0.0.2"), {}, false, {}, 1,
       false, nullptr},
      {"localhost", "http://localhost:3000", answer_for("localhost"), {}, false, {}, 1, false,
       nullptr},
      {"a name under localhost", "https://agent.ombrel.localhost",
       answer_for("agent.ombrel.localhost"), {}, false, {}, 1, false, nullptr},
      {"IPv6 loopback", "http://[::1]:81", answer_for("[::1]"), {}, false, {}, 1, false, nullptr},
      {"a program without an Origin header", std::nullopt, answer, {}, false, {}, 1, false,
       nullptr},
      {"a name that starts like loopback", "http://127.0.0.1.evil.example",
       answer_for("127.0.0.1.evil.example"), {}, false, {}, 0, false,
       "is not allowed on this computer"},
      {"a name that ends like localhost", "http://evillocalhost", answer_for("evillocalhost"), {},
       false, {}, 0, false, "is not allowed on this computer"},
      {"a private address", "http://192.168.1.1", answer_for("192.168.1.1"), {}, false, {}, 0,
       false, "is not allowed on this computer"},
  };
  int socket = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++socket;
    consent = std::make_shared<FakeConsent>();
    Make();
    if (c.decision) consent->Set("http://a.example:80", *c.decision);
    consent->SetCanAsk(c.window);
    consent->SetReply(c.reply);
    handler->ConnectionOpened(socket, c.origin);
    const int64_t before = clock.NowMs();
    Page(socket, c.message);
    EXPECT_EQ(handler->GetSession(socket)->Permitted.load(), c.want_permitted);
    // The canonical origin, with its default port written out, names the origin to the user and in
    // the log line.
    const std::string name = c.origin ? CanonicalOrigin(*ParseOrigin(*c.origin)) : "";
    EXPECT_EQ(consent->asked(),
              c.want_asked ? std::vector<std::string>{name} : std::vector<std::string>{});
    // Zero open questions shows no page is left waiting after WaitIdle.
    EXPECT_EQ(consent->open(), 0) << "the page still waits";
    const auto out = Take();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().starts_with(MakeRoutedMessage(socket, "%%010100050501020155")),
              c.want_refusal != nullptr)
        << out.back();
    if (c.want_refusal) {
      EXPECT_NE(LogText().find("Origin " + name + " " + c.want_refusal +
                               "; to allow it: ombrel sites allow " + name + "\n"),
                std::string::npos);
    }
    // An unanswered page waits its whole time, and no longer.
    const bool unanswered = c.want_asked && !c.reply;
    // The fake clock moves by every poll's sleep, so the page's wait totals at least
    // kConsentWaitMs and stops within one second after that.
    if (unanswered) {
      EXPECT_GE(clock.NowMs() - before, page_limits::kConsentWaitMs);
      EXPECT_LT(clock.NowMs() - before, page_limits::kConsentWaitMs + 1000);
    }
    // The permission_asked recorder writes under this mutex. Every case must report exactly its
    // own socket, whatever the outcome.
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked_permission, std::vector<int>{socket});
    asked_permission.clear();
  }
}

// After the permission, taking the consent back, as Denied or as undecided, stops fetches and
// echoes silently. It also blocks the update request and writes one log line. Allowing the origin
// again restores fetches without a new permission.
TEST_F(HandlerTest, TheUsersWordCountsForEveryLaterCommand) {
  site["/spindra/f.txt"] = {200, "file"};
  consent->Set("http://a.example:80", Allowed());
  handler->ConnectionOpened(5, "http://a.example");
  Page(5, PageText("15", 0, "a.example*", "a.example"));
  ASSERT_EQ(handler->GetSession(5)->Permitted.load(), 1);
  const std::string fetch = PageText("11", 0, "", "/spindra/f.txt");
  Page(5, fetch);
  EXPECT_EQ(TakeRequests(), std::vector<std::string>{"a.example/spindra/f.txt"});
  // Taken back (in the window, or on the command line of another process):
  // the page's permission no longer counts, without a word to the page.
  for (SiteDecision now : {Denied(), SiteDecision{}}) {
    consent->Set("http://a.example:80", now);
    Take();
    Page(5, fetch);
    Page(5, PageText("14", 0, "5", "1"));
    EXPECT_TRUE(TakeRequests().empty());
    EXPECT_TRUE(Take().empty());
  }
  EXPECT_NE(LogText().find("Origin http://a.example:80 is no longer allowed on this computer\n"),
            std::string::npos);
  // Nor may it ask for a program update.
  Page(5, PageText("09", 250));
  EXPECT_TRUE(update_requests.empty());
  Take();
  consent->Set("http://a.example:80", Allowed());
  Page(5, fetch);
  EXPECT_EQ(TakeRequests().size(), 1u);
}

// A page without an Origin and loopback pages are not held to public addresses. A web origin is,
// and gets the local network too only when the user allowed it with Allowed(true). The policy
// names the canonical origin, or "" for a local program.
TEST_F(HandlerTest, AFetchIsHeldToWhatThePagesTestsMayReach) {
  site["/spindra/f.txt"] = {200, "file"};
  consent->Set("http://a.example:80", Allowed());
  consent->Set("https://b.example:443", Allowed(true));
  consent->Set("http://c.example:80", Allowed(true));
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool public_only;
    bool local_network;
    const char* origin_text;
  };
  const Case cases[] = {
      {std::nullopt, "a.example", false, false, ""},
      {"http://127.0.0.1:8080", "127.0.0.1", false, false, "http://127.0.0.1:8080"},
      {"http://a.example", "a.example", true, false, "http://a.example:80"},
      {"https://b.example", "b.example", true, true, "https://b.example:443"},
      // The local network is the loopback page's anyway.
      {"http://localhost:81", "localhost", false, false, "http://localhost:81"},
  };
  int socket = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin_text);
    ++socket;
    handler->ConnectionOpened(socket, c.origin);
    Page(socket, PageText("15", 0, c.host + "*", c.host));
    ASSERT_EQ(handler->GetSession(socket)->Permitted.load(), 1);
    // The site host becomes the origin's own authority, so the fetch goes to the page's site and
    // is not refused for leaving it.
    handler->GetSession(socket)->SetSiteHost(c.origin ? OriginAuthority(*ParseOrigin(*c.origin))
                                                      : c.host);
    Page(socket, PageText("11", 0, "", "/spindra/f.txt"));
    std::lock_guard lock(mutex);
    ASSERT_FALSE(policies.empty());
    EXPECT_EQ(policies.back().public_only, c.public_only);
    EXPECT_EQ(policies.back().local_network, c.local_network);
    EXPECT_EQ(policies.back().origin, c.origin_text);
    policies.clear();
  }
  // The handler's own thread keeps the process-wide run.
  EXPECT_FALSE(engine::ActiveRun().target_policy.public_only);
}

// Time that stands still while a waiting page polls for its answer, so the
// test decides when the user answers.
class StillClock final : public platform::Clock {
 public:
  // Time never moves, so the consent wait never runs out and only the test's reply ends it.
  int64_t NowMs() override { return 1'000'000; }
  // Sleeps for real, briefly, so the polling worker yields instead of spinning.
  void SleepMs(int64_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

// The consent question runs on a worker. Socket 5 still answers its status request, a second
// answer from it does not ask the user again, and socket 6 is served meanwhile. Exactly one worker
// is busy, and the log says the origin still waits.
TEST_F(HandlerTest, APageWaitingForTheUserHoldsUpNoConnection) {
  StillClock still;
  SessionSettings s;
  s.clock = &still;
  Make(std::move(s));
  consent->SetCanAsk(true);
  const std::string answer = PageText("15", 0, "a.example*", "a.example");

  handler->ConnectionOpened(5, "http://a.example");
  handler->ConnectionOpened(6, "http://a.example");
  handler->HandleRoutedMessage(MakeRoutedMessage(5, answer));
  // The page's own connection still answers, a second question of the same
  // page is not stacked, and another page is served meanwhile.
  handler->HandleRoutedMessage(MakeRoutedMessage(5, PageText("08", 0)));
  handler->HandleRoutedMessage(MakeRoutedMessage(5, answer));
  handler->HandleRoutedMessage(MakeRoutedMessage(6, PageText("99", 0)));
  EXPECT_EQ(Take(), (std::vector<std::string>{"Skt=5>%%0101001100080200000000",
                                              "Skt=6>%%0101000999010200005.67"}));
  EXPECT_EQ(consent->asked(), std::vector<std::string>{"http://a.example:80"});
  EXPECT_EQ(handler->ActiveWorkers(), 1);
  EXPECT_NE(LogText().find("Origin http://a.example:80 still waits for the user's answer\n"),
            std::string::npos);

  // The user's reply lets the waiting worker finish; the page is then permitted and told so.
  consent->SetReply(Allowed());
  ASSERT_TRUE(handler->WaitIdle(5000));
  EXPECT_EQ(Take(), std::vector<std::string>{"Skt=5>%%010100020001020000v=516"});
  EXPECT_EQ(handler->GetSession(5)->Permitted.load(), 1);

  // A page that leaves while it waits takes itself out of the question.
  consent->SetReply(std::nullopt);
  handler->ConnectionOpened(7, "http://a.example");
  handler->HandleRoutedMessage(MakeRoutedMessage(7, answer));
  // Waits until socket 7's question is really open before closing the connection, so the close
  // lands during the wait.
  ASSERT_TRUE(WaitUntil([&] { return consent->open() == 1; }, 5000));
  handler->ConnectionClosed(7);
  ASSERT_TRUE(handler->WaitIdle(5000));
  // Closing the connection withdrew the question, and the page got no answer.
  EXPECT_EQ(consent->open(), 0);
  EXPECT_TRUE(Take().empty());
}

}  // namespace
}  // namespace ombrel::session
