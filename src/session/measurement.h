#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/run_context.h"
#include "session/page_commands.h"

namespace ombrel::session {

// Base of the browser-side test objects. A test object lives on its own test
// thread: it reads the page's parameters, drives one or more engine tests,
// turns their state and progress into page messages and, at the end, lets the
// subclass send its results.
class CQLNTest {
 public:
  explicit CQLNTest(const TestRequest& request);
  virtual ~CQLNTest();
  CQLNTest(const CQLNTest&) = delete;
  CQLNTest& operator=(const CQLNTest&) = delete;

  // Read the parameters and create the engine test(s): 0 or an engine error.
  virtual int CreateTest(const std::string& test_id) = 0;
  // Start the engine test: 0 or an engine error.
  virtual int StartTest() = 0;
  // Percent 0..100.
  virtual int GetProgress() = 0;
  // Engine state (1..9, 0 for an invalid handle).
  virtual int GetState() = 0;
  // Send results, report identifiers and audit lines.
  virtual void OnTestEnd() = 0;
  // Running rate in Kbps of the current engine test, -1 when not available.
  virtual int GetCurrentRate() { return -1; }
  virtual std::string GetCycleText() { return ""; }
  virtual std::string GetDirectionLetter() { return ""; }
  virtual std::string GetStatusText() { return ""; }
  virtual std::string FormatProgress(int value);
  // Detail appended to the percent of a progress message.
  virtual std::string GetProgressDetail() { return ""; }
  // Appended to the start message.
  virtual std::string GetStartText() { return ""; }
  virtual std::string FilterText(const std::string& text);

  // The whole life of the test; returns when it has ended.
  void RunTest();
  // Its engine part: create, start, poll until the end and let the subclass
  // send its results. A kind that runs a second engine test after the first
  // (from OnTestEnd) runs this again.
  void RunEngineTest();
  // False, after telling the page that the parameters are invalid and logging
  // which one, when `value` of the page's parameter `name` exceeds `max`.
  bool ParamWithin(const char* name, long long value, long long max);
  // The same for a parameter that names a host ("host", or "host:port" when
  // with_port): false, after the same message, when it cannot name one. Such
  // a text reaches request headers, reports and log lines.
  bool HostParam(const char* name, const std::string& value, bool with_port);
  // The status code its page's status request answers with.
  void SetPageStatus(std::string_view code);
  // The only way a test object talks to its page; dropped without an owner.
  void SendToPage(std::string_view text);
  // The page message for a test that failed with an engine error code.
  static std::string BuildErrorMessage(int code);
  // "WiFi" or "Ethernet" as found for the route to the test server, else "--"
  // (the calling thread's run).
  static std::string ConnectionTypeText();
  // This test's run: attached to the test thread for the whole of RunTest.
  const engine::RunContextRef& run() const { return run_; }

  // Both name the test server the page asked for; handed to the engine.
  const char* TestToText() const { return TestTo.c_str(); }
  const char* TestToAlt() const { return TestTo.c_str(); }

  int ProgressWidth = 3;
  std::string ServerHost;
  uint8_t SessionFlag = 0;
  int SocketId = -1;
  std::string RequestText;
  std::string TestTo;
  std::string TestId = "-";

 protected:
  // The owner's clock (the system clock without an owner): every wait of a
  // test object goes through it, so tests can step time.
  platform::Clock& clock() const;
  // Whether the test server may get this page's test traffic: a page's own
  // site may, another server only once it confirmed the page's site
  // (site_confirmation.h). Tells the page and logs why not.
  bool TestServerConfirmed();

  std::shared_ptr<QLNTestInstance> owner_;
  engine::RunContextRef run_;
  // The page's session as the run began; its connection's end ends the run.
  std::shared_ptr<CWebSocketSession> page_;
};

// The default test server, for test objects whose page names none.
inline constexpr const char* kDefaultTestServer = "testserver.ombrel.example";

}  // namespace ombrel::session
