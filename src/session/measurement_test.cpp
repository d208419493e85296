#include "session/measurement.h"

#include <gtest/gtest.h>

#include "base/log_path_test_util.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <mutex>
#include <thread>

#include "base/agent_log.h"
#include "engine/core/handle.h"
#include "engine/core/run_info.h"
#include "engine/core/server_config.h"
#include "session/measurement_registry.h"
#include "session/message_format.h"
#include "session/site_consent_test_util.h"

namespace ombrel::session {
namespace {

// One poll of a scripted engine test.
struct Poll {
  int state;
  int progress = 0;
  std::string detail = "";
  int error = 0;  // LastError published with state 8
};

class ScriptedTest : public CQLNTest {
 public:
  ScriptedTest(const TestRequest& request, std::vector<Poll> script, int create_rc = 0)
      : CQLNTest(request), script_(std::move(script)), create_rc_(create_rc) {}

  int CreateTest(const std::string& test_id) override {
    seen_id = test_id;
    return create_rc_;
  }
  int StartTest() override { return 0; }
  int GetProgress() override { return Current().progress; }
  int GetState() override {
    const Poll& p = Current();
    if (p.state == 8) engine::SetLastTestError(p.error);
    return p.state;
  }
  std::string GetProgressDetail() override { return Current().detail; }
  std::string GetStartText() override { return "start"; }
  void OnTestEnd() override {
    ++ended;
    SendToPage("results");
  }

  std::string seen_id;
  int ended = 0;

 private:
  // GetProgress is called first in each poll, GetState next; the script
  // advances after GetProgressDetail or, for states without detail, at the
  // next GetProgress.
  const Poll& Current() { return script_[std::min(index_, script_.size() - 1)]; }

 public:
  void Advance() { ++index_; }

 private:
  std::vector<Poll> script_;
  size_t index_ = 0;
  int create_rc_;
};

// Advances the script once per poll: the poll loop sleeps on the clock after
// every poll, so the clock's SleepMs is the step.
class StepClock final : public platform::Clock {
 public:
  int64_t NowMs() override { return now; }
  void SleepMs(int64_t ms) override {
    now += ms;
    if (test) test->Advance();
  }
  int64_t now = 5'000'000;
  ScriptedTest* test = nullptr;
};

class TestBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetAgentLogPath(base::TestLogPath());
    SessionSettings s;
    s.clock = &clock;
    s.deliver = [this](std::string_view routed) {
      std::lock_guard lock(mutex);
      sent.emplace_back(routed.substr(routed.find('>') + 1));
      times.push_back(clock.now);
      return true;
    };
    s.http_get = [](const std::string&, const std::string&, std::string*) { return 0; };
    handler = std::make_shared<QLNTestInstance>(std::move(s));
    request.owner = handler;
    request.socket_id = 4;
    request.request_text = "!!010100000012020000testtype=fake&sid=*abc&testto=127.0.0.1:9";
  }

  std::vector<std::string> Run(std::vector<Poll> script, int create_rc = 0) {
    ScriptedTest test(request, std::move(script), create_rc);
    clock.test = &test;
    test.RunTest();
    clock.test = nullptr;
    last_id = test.seen_id;
    ended = test.ended;
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }

  StepClock clock;
  std::mutex mutex;
  std::vector<std::string> sent;
  std::vector<int64_t> times;
  std::shared_ptr<QLNTestInstance> handler;
  TestRequest request;
  std::string last_id;
  int ended = 0;
};

TEST_F(TestBaseTest, StatesBecomePageMessages) {
  auto out = Run({{1}, {2}, {3}, {4, 10, "&x=1"}, {5}, {6}, {7}});
  EXPECT_EQ(out, (std::vector<std::string>{"%%010100010100020000start", "%%010100010100000000",
                                           "%%010100010200000000", "%%010100010300000000",
                                           "%%010100010401020023010&x=1", "%%010100010401020023095",
                                           "results"}));
  EXPECT_EQ(handler->GetSession(4)->TestStatusCode.Get(), "07");
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(last_id, "abc");
}

TEST_F(TestBaseTest, ATestEndsWithItsPagesConnection) {
  handler->ConnectionOpened(4, std::nullopt);
  request.page = handler->GetSession(4);
  // The connection ends before the test thread runs: the run stops at its
  // first poll and nothing reaches the gone page.
  handler->ConnectionClosed(4);
  auto out = Run({{4, 10}, {4, 20}, {7}});
  EXPECT_EQ(out, std::vector<std::string>{"%%010100010100020000start"});
  EXPECT_EQ(ended, 0);
  std::ifstream log(base::TestLogPath());
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Page closed on socket 4: test ended\n"), std::string::npos) << text;
}

TEST_F(TestBaseTest, EndingStates) {
  struct Case {
    const char* name;
    Poll end;
    std::vector<std::string> want;
    const char* status;
    int ended;
  };
  const Case cases[] = {
      {"failed",
       {8, 0, "", -5},
       {"%%010100010100020000start",
        "%%010100020101020000The test server cannot be reached. This could be down to a loss of "
        "Internet/Network connectivity. Please contact the test provider and report the issue.",
        "results"},
       "08",
       1},
      {"terminated", {9}, {"%%010100010100020000start"}, "09", 0},
      {"invalid", {0}, {"%%010100010100020000start"}, "00", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler->GetSession(4)->TestStatusCode.Set("13");
    EXPECT_EQ(Run({c.end}), c.want);
    EXPECT_EQ(handler->GetSession(4)->TestStatusCode.Get(), c.status);
    EXPECT_EQ(ended, c.ended);
  }
}

TEST_F(TestBaseTest, CreateFailureSendsNothing) {
  EXPECT_TRUE(Run({{7}}, -15).empty());
  EXPECT_EQ(ended, 0);
}

// The server text reaches request headers, reports and log lines of every
// kind: one that cannot name a host starts nothing.
TEST_F(TestBaseTest, AServerTextThatNamesNoHostRunsNoTest) {
  const std::string invalid =
      "%%010100040001020000The parameters used for the test are invalid. Please contact the test "
      "provider and report the issue.";
  for (const char* testto :
       {"ts.example\r\nInjected: 1", "ts.example:80/x", "ts.example:99999", "a=b", "a b"}) {
    SCOPED_TRACE(testto);
    request.request_text = std::string("!!010100000012020000testtype=fake&testto=") + testto;
    EXPECT_EQ(Run({{7}}), std::vector<std::string>{invalid});
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(handler->GetSession(4)->TestStatusCode.Get(), "08");
  }
  std::ifstream log(base::TestLogPath());
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Parameter testto=ts.example%0D%0AInjected: 1 is not a host name\n"),
            std::string::npos)
      << text;
  // Without a server text each kind decides; an ordinary one runs.
  for (const char* query : {"testtype=fake", "testtype=fake&testto=ts.example:8080"}) {
    request.request_text = std::string("!!010100000012020000") + query;
    EXPECT_EQ(Run({{7}}).size(), 2u) << query;
  }
}

TEST_F(TestBaseTest, TestIdDefaultsToOmbrel) {
  request.request_text = "!!010100000012020000testtype=fake";
  Run({{9}});
  EXPECT_EQ(last_id, "Ombrel");
}

TEST_F(TestBaseTest, UnchangedProgressIsRepeatedAboutOnceASecond) {
  // 600 polls of changing progress (1.2 s on the clock), then 1500 polls of
  // the same progress (3 s).
  std::vector<Poll> script;
  for (int i = 0; i < 600; ++i) script.push_back({4, i % 100, std::to_string(i)});
  for (int i = 0; i < 1500; ++i) script.push_back({4, 50, "same"});
  script.push_back({7});
  times.clear();
  auto out = Run(script);
  // Start message, 600 changes, the first "same", its repeats, results.
  ASSERT_GE(out.size(), 603u);
  const size_t first_same = 601;
  EXPECT_EQ(out[first_same], "%%010100010401020023050same");
  std::vector<int64_t> repeats(times.begin() + first_same, times.end() - 1);
  ASSERT_GE(repeats.size(), 3u);
  // The long-running reference makes the second unchanged poll repeat at once.
  // Kept on purpose: the keep-alive's reference second is taken when polling
  // starts and only renewed by a repeat, so progress that stops changing after
  // a long run is repeated on its second unchanged poll (4 ms here), and only
  // from then on about once a second. Pages count these repeats as a sign of
  // life, not as progress, so the early one costs nothing.
  EXPECT_EQ(repeats[1] - repeats[0], 4);
  // Then at the next change of whole second, and from there once a second.
  EXPECT_LE(repeats[2] - repeats[1], 1004);
  for (size_t i = 3; i < repeats.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(repeats[i] - repeats[i - 1], 1000);
    EXPECT_LE(repeats[i] - repeats[i - 1], 1004);
  }
}

TEST(BuildErrorMessage, CodesPickHeaderAndText) {
  struct Case {
    int code;
    const char* starts;
  };
  const Case cases[] = {
      {-1, "%%010100050001020000The test is busy."},
      {-3, "%%010100040001020000The test handle is invalid."},
      {-5, "%%010100020101020000The test server cannot be reached."},
      {-6, "%%010100040001020000The test could not open a socket."},
      {-10, "%%010100050001020000The test was terminated.  Please"},
      {-12, "%%010100040001020000The domain entered could not be resolved."},
      {-17, "%%010100040001020000The operating system does not support time to live."},
      {-19, "%%010100050001020000Testing to this server is forbidden."},
      {-20, "%%010100040001020000The test didn't complete as expected: Unknown Error"},
      {-2, "%%010100040001020000The test didn't complete as expected: Unknown Error"},
      {0, "%%010100040001020000The test didn't complete as expected: No Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(CQLNTest::BuildErrorMessage(c.code).starts_with(c.starts))
        << CQLNTest::BuildErrorMessage(c.code);
  }
}

TEST(ConnectionTypeText, OnlyTwoNamesPass) {
  const std::pair<const char*, const char*> cases[] = {
      {"WiFi", "WiFi"}, {"Ethernet", "Ethernet"}, {"Unknown", "--"}, {"", "--"}, {"wifi", "--"}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    engine::SetConnectionText(text);
    EXPECT_EQ(CQLNTest::ConnectionTypeText(), want);
  }
  engine::SetConnectionText("");
}

class FactoryTest : public TestBaseTest {
 protected:
  void TearDown() override { UnregisterTestType("fake"); }
  void Permit() {
    auto s = handler->GetSession(4);
    handler->HandleMayHostAnswer("h*", "h", s);
    std::lock_guard lock(mutex);
    sent.clear();
  }
  std::vector<std::string> Request(const std::string& query) {
    handler->HandleRoutedMessage("Skt=4>!!010100000012020000" + query);
    EXPECT_TRUE(handler->WaitIdle(20000));
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }
};

TEST_F(FactoryTest, UnknownTypesGetAnEmptyCompletedTest) {
  Permit();
  const std::vector<std::string> empty_test = {"%%010100010201020000", "%%010100010701020000",
                                               "%%010100012001020000"};
  for (const char* query : {"testtype=Speed", "sid=1", "testtype=speedy", "testtype="}) {
    SCOPED_TRACE(query);
    handler->GetSession(4)->TestKindCode.Set("05");
    EXPECT_EQ(Request(query), empty_test);
    // Accepting the request reset the kind; an unknown type leaves it there.
    EXPECT_EQ(handler->GetSession(4)->TestKindCode.Get(), "00");
    EXPECT_EQ(handler->GetSession(4)->TestStatusCode.Get(), "13");
  }
}

TEST_F(FactoryTest, RegisteredTypesAreCreatedRunAndAnnounced) {
  Permit();
  RegisterTestType("fake", {"07", "Cap test created", [](const TestRequest& r) {
                              return std::make_unique<ScriptedTest>(r, std::vector<Poll>{{7}});
                            }});
  auto out = Request("testtype=fake,x=1");
  EXPECT_EQ(out,
            (std::vector<std::string>{"Cap test created", "%%010100010100020000start", "results"}));
  EXPECT_EQ(handler->GetSession(4)->TestKindCode.Get(), "07");

  RegisterTestType("fake", {"03", "", [](const TestRequest&) { return nullptr; }});
  EXPECT_TRUE(Request("testtype=fake").empty());
  EXPECT_EQ(handler->GetSession(4)->TestKindCode.Get(), "03");
}

TEST_F(FactoryTest, TestRequestNeedsThePermission) {
  EXPECT_TRUE(Request("testtype=Speed").empty());
}

}  // namespace
}  // namespace ombrel::session

namespace ombrel::session {
namespace {

// Fails with its own engine error, but only once the other test has stored
// its error too, so both errors are in place before either page is told.
class RacingFailure : public CQLNTest {
 public:
  RacingFailure(const TestRequest& request, int error, std::latch* both)
      : CQLNTest(request), error_(error), both_(both) {}
  int CreateTest(const std::string&) override { return 0; }
  int StartTest() override { return 0; }
  int GetProgress() override { return 0; }
  int GetState() override {
    engine::SetLastTestError(error_);
    both_->arrive_and_wait();
    return 8;
  }
  void OnTestEnd() override {}

 private:
  int error_;
  std::latch* both_;
};

// Two pages' tests fail at the same time with different errors: each page is
// told its own.
TEST(TestRunsTest, ConcurrentFailuresReachTheirOwnPages) {
  base::SetAgentLogPath(base::TestLogPath());
  struct Page {
    int error;
    std::string want;
    platform::FakeClock clock;
    std::mutex mutex;
    std::vector<std::string> sent;
  };
  Page pages[2];
  pages[0].error = engine::kErrServerUnreachable;
  pages[0].want = CQLNTest::BuildErrorMessage(engine::kErrServerUnreachable);
  pages[1].error = engine::kErrServerBusy;
  pages[1].want = CQLNTest::BuildErrorMessage(engine::kErrServerBusy);
  std::latch both(2);
  std::vector<std::thread> threads;
  for (Page& page : pages) {
    SessionSettings s;
    s.clock = &page.clock;
    s.deliver = [&page](std::string_view routed) {
      std::lock_guard lock(page.mutex);
      page.sent.emplace_back(routed.substr(routed.find('>') + 1));
      return true;
    };
    s.http_get = [](const std::string&, const std::string&, std::string*) { return 0; };
    TestRequest request;
    request.owner = std::make_shared<QLNTestInstance>(std::move(s));
    request.socket_id = 4;
    request.request_text = "!!010100000012020000testtype=fake&testto=127.0.0.1:9";
    threads.emplace_back([request, &page, &both] {
      RacingFailure test(request, page.error, &both);
      test.RunTest();
    });
  }
  for (auto& t : threads) t.join();
  for (Page& page : pages) {
    SCOPED_TRACE(page.error);
    EXPECT_EQ(page.sent, (std::vector<std::string>{"%%010100010100020000", page.want}));
  }
}

}  // namespace
}  // namespace ombrel::session

namespace ombrel::session {
namespace {

// Records whether its run asks the server for tickets.
class TicketProbe : public CQLNTest {
 public:
  using CQLNTest::CQLNTest;
  int CreateTest(const std::string&) override {
    tickets_off = engine::TicketsOff();
    return -15;  // nothing to run
  }
  int StartTest() override { return 0; }
  int GetProgress() override { return 0; }
  int GetState() override { return 0; }
  void OnTestEnd() override {}
  int tickets_off = -1;
};

// A page that fetched its own ticket turns tickets off for its own tests only.
TEST(TestRunsTest, TicketsOffBelongsToThePage) {
  base::SetAgentLogPath(base::TestLogPath());
  platform::FakeClock clock;
  SessionSettings s;
  s.clock = &clock;
  s.deliver = [](std::string_view) { return true; };
  s.http_get = [](const std::string&, const std::string&, std::string*) { return 0; };
  auto handler = std::make_shared<QLNTestInstance>(std::move(s));
  handler->GetSession(4)->TicketsOff = 1;
  const std::pair<int, int> cases[] = {{4, 1}, {5, 0}};
  for (const auto& [socket, want] : cases) {
    SCOPED_TRACE(socket);
    TestRequest request;
    request.owner = handler;
    request.socket_id = socket;
    request.request_text = "!!010100000012020000testtype=fake&testto=127.0.0.1:9";
    TicketProbe probe(request);
    probe.RunTest();
    EXPECT_EQ(probe.tickets_off, want);
  }
}

}  // namespace
}  // namespace ombrel::session

namespace ombrel::session {
namespace {

using testing_support::Allowed;
using testing_support::FakeConsent;

// The agent's handler with web origins the user allowed.
struct ConsentedHandler {
  ConsentedHandler() {
    base::SetAgentLogPath(base::TestLogPath());
    consent->Set("http://a.example:80", Allowed());
    consent->Set("https://b.example:443", Allowed(true));
    SessionSettings s;
    s.clock = &clock;
    s.consent = consent;
    s.deliver = [this](std::string_view routed) {
      std::lock_guard lock(mutex);
      sent.emplace_back(routed);
      return true;
    };
    s.http_get = [](const std::string&, const std::string&, std::string*) { return 0; };
    handler = std::make_shared<QLNTestInstance>(std::move(s));
  }
  // A page on `socket` from `origin` whose site permitted it.
  void OpenPermitted(int socket, std::optional<std::string> origin, const std::string& host) {
    handler->ConnectionOpened(socket, origin);
    handler->HandleRoutedMessage(MakeRoutedMessage(
        socket, "!!010100000015020" + FormatNumber(host.size() + 21, 3) + host + "*" + host));
    ASSERT_EQ(handler->GetSession(socket)->Permitted.load(), 1) << host;
    Take();
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }

  platform::FakeClock clock;
  std::shared_ptr<FakeConsent> consent = std::make_shared<FakeConsent>();
  std::mutex mutex;
  std::vector<std::string> sent;
  std::shared_ptr<QLNTestInstance> handler;
};

// Records what its run may reach and which machine it names.
class PolicyProbe : public CQLNTest {
 public:
  using CQLNTest::CQLNTest;
  int CreateTest(const std::string&) override {
    policy = engine::ActiveRun().target_policy;
    return -15;  // nothing to run
  }
  int StartTest() override { return 0; }
  int GetProgress() override { return 0; }
  int GetState() override { return 0; }
  void OnTestEnd() override {}
  engine::TargetPolicy policy;
};

TEST(TestRunsTest, ARunIsHeldToWhatItsPageMayReach) {
  ConsentedHandler h;
  struct Case {
    int socket;
    std::optional<std::string> origin;
    const char* host;
    bool public_only;
    bool local_network;
    const char* origin_text;
    const char* test_to;  // the page's own site: no other server to confirm it
  };
  const Case cases[] = {
      {4, std::nullopt, "h", false, false, "", "127.0.0.1:9"},
      {5, "http://127.0.0.1:8080", "127.0.0.1", false, false, "http://127.0.0.1:8080",
       "127.0.0.1:8080"},
      {6, "http://a.example", "a.example", true, false, "http://a.example:80", "a.example"},
      {7, "https://b.example", "b.example", true, true, "https://b.example:443", "b.example:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    h.OpenPermitted(c.socket, c.origin, c.host);
    TestRequest request;
    request.owner = h.handler;
    request.socket_id = c.socket;
    request.request_text =
        std::string("!!010100000012020000testtype=fake&testto=") + c.test_to;
    PolicyProbe probe(request);
    probe.RunTest();
    EXPECT_EQ(probe.policy.public_only, c.public_only);
    EXPECT_EQ(probe.policy.local_network, c.local_network);
    EXPECT_EQ(probe.policy.origin, c.origin_text);
  }
  // The user takes the local network back: the next run no longer has it.
  h.consent->Set("https://b.example:443", Allowed(false));
  TestRequest request;
  request.owner = h.handler;
  request.socket_id = 7;
  request.request_text = "!!010100000012020000testtype=fake&testto=b.example:443";
  PolicyProbe probe(request);
  probe.RunTest();
  EXPECT_TRUE(probe.policy.public_only);
  EXPECT_FALSE(probe.policy.local_network);
}

// Runs until the test opens its gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
  }
};

class HeldTest : public CQLNTest {
 public:
  HeldTest(const TestRequest& request, Gate* gate) : CQLNTest(request), gate_(gate) {}
  int CreateTest(const std::string&) override { return 0; }
  int StartTest() override { return 0; }
  int GetProgress() override { return 0; }
  int GetState() override {
    gate_->Wait();
    return 7;
  }
  void OnTestEnd() override {}

 private:
  Gate* gate_;
};

TEST(TestRunsTest, NoOriginHoldsTheAgentForItself) {
  ConsentedHandler h;
  Gate gate;
  RegisterTestType("held", {"07", "", [&gate](const TestRequest& r) {
                              return std::make_unique<HeldTest>(r, &gate);
                            }});
  h.OpenPermitted(1, "http://a.example", "a.example");
  h.OpenPermitted(2, "http://a.example", "a.example");
  h.OpenPermitted(3, "https://b.example", "b.example");
  h.OpenPermitted(4, std::nullopt, "h");
  h.OpenPermitted(5, std::nullopt, "h");
  const std::string busy = CQLNTest::BuildErrorMessage(engine::kErrTestBusy);
  struct Step {
    int socket;
    bool accepted;
  };
  // Two of one origin, then its third is refused; the agent's fifth is too,
  // whichever page asks.
  const Step steps[] = {{1, true}, {2, true}, {1, false}, {3, true}, {4, true}, {5, false},
                        {3, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.socket);
    h.handler->HandleRoutedMessage(
        MakeRoutedMessage(s.socket, "!!010100000012020000testtype=held"));
    // The refusal comes at once; accepted tests speak from their own threads.
    const auto out = h.Take();
    EXPECT_EQ(std::count(out.begin(), out.end(), MakeRoutedMessage(s.socket, busy)),
              s.accepted ? 0 : 1);
  }
  EXPECT_EQ(h.handler->RunningTests("http://a.example:80"), 2);
  EXPECT_EQ(h.handler->RunningTests("https://b.example:443"), 1);
  EXPECT_EQ(h.handler->RunningTests(""), 4);
  std::ifstream log(base::TestLogPath());
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Test refused: 2 tests of origin http://a.example:80 are running\n"),
            std::string::npos);
  EXPECT_NE(text.find("Test refused: 4 tests are running\n"), std::string::npos);

  // Ended tests give their places back.
  gate.Open();
  ASSERT_TRUE(h.handler->WaitIdle(20000));
  EXPECT_EQ(h.handler->RunningTests(""), 0);
  EXPECT_EQ(h.handler->RunningTests("http://a.example:80"), 0);
  h.Take();
  h.handler->HandleRoutedMessage(MakeRoutedMessage(1, "!!010100000012020000testtype=held"));
  ASSERT_TRUE(h.handler->WaitIdle(20000));
  EXPECT_EQ(h.Take(), std::vector<std::string>{MakeRoutedMessage(1, "%%010100010100020000")});
  UnregisterTestType("held");
}

}  // namespace
}  // namespace ombrel::session
