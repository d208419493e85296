#include "session/measurement.h"

#include <system_error>
#include <thread>
#include <vector>

#include "base/agent_log.h"
#include "base/form_codec.h"
#include "base/host_text.h"
#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/core/run_context.h"
#include "engine/core/run_info.h"
#include "platform/route_info.h"
#include "platform/socket.h"
#include "protocol/page_protocol.h"
#include "session/message_format.h"
#include "session/site_confirmation.h"

namespace ombrel::session {

namespace page = protocol::page;

namespace {

constexpr int kPollPauseMs = 2;
constexpr int kEngineLogBytes = 32000;

// Finds how this machine reaches the test server and registers it as the
// run's connection text, which its reports carry.
void DetectConnectionType(std::string test_to, engine::RunContextRef run) {
  engine::ScopedRun attached(std::move(run));
  std::string host = test_to.substr(0, test_to.find(':'));
  std::string type = "Unknown";
  std::vector<platform::SockAddr> addresses;
  if (!host.empty() && platform::Resolve(host, 0, &addresses) == 0 && !addresses.empty()) {
    type = platform::RouteConnectionType(addresses.front());
  }
  base::ConsolePrintf("interfaceType:%s\n", type.c_str());
  engine::SetConnectionText(type.c_str());
}

}  // namespace

CQLNTest::CQLNTest(const TestRequest& request)
    : ServerHost(kDefaultTestServer),
      SessionFlag(request.session_flag),
      SocketId(request.socket_id),
      RequestText(request.request_text),
      owner_(request.owner),
      page_(request.page) {}

CQLNTest::~CQLNTest() = default;

std::string CQLNTest::FormatProgress(int value) {
  return FormatNumber(value, ProgressWidth);
}

std::string CQLNTest::FilterText(const std::string&) {
  return "";
}

platform::Clock& CQLNTest::clock() const {
  return owner_ ? owner_->clock() : platform::SystemClock();
}

bool CQLNTest::ParamWithin(const char* name, long long value, long long max) {
  if (value <= max) return true;
  base::AgentLogPrintf("Parameter %s=%lld is above its limit %lld\n", name, value, max);
  SendToPage(BuildErrorMessage(engine::kErrInvalidParameter));
  SetPageStatus(page::status_code::kFailed);
  return false;
}

bool CQLNTest::HostParam(const char* name, const std::string& value, bool with_port) {
  if (with_port ? base::IsHostAndPort(value) : base::IsHostName(value)) return true;
  base::AgentLogPrintf("Parameter %s=%s is not a host name\n", name, base::LogSafe(value).c_str());
  SendToPage(BuildErrorMessage(engine::kErrInvalidParameter));
  SetPageStatus(page::status_code::kFailed);
  return false;
}

void CQLNTest::SetPageStatus(std::string_view code) {
  if (owner_) owner_->GetSession(SocketId)->TestStatusCode.Set(code);
}

void CQLNTest::SendToPage(std::string_view text) {
  if (owner_) owner_->SendToSocket(SocketId, text);
}

void CQLNTest::RunTest() {
  // Everything this run's engine calls leave behind (last error, log text,
  // connection text, local address) stays with this run, so a test running
  // for another page at the same time neither sees nor overwrites it.
  run_ = engine::NewRunContext();
  if (!run_) {
    // The process-wide run would reach what the page's may not.
    base::AgentLogPrintf("No memory for the run of a test\n");
    SendToPage(BuildErrorMessage(engine::kErrNoResource));
    return;
  }
  run_->limit = kEngineLogBytes;
  if (owner_ && !page_) page_ = owner_->GetSession(SocketId);
  // A page that fetched its own ticket has its tests ask for none.
  if (page_ && page_->TicketsOff.load() != 0) run_->tickets_off.store(true);
  // Set before the first engine call, and never changed during the run.
  if (owner_ && page_) run_->target_policy = owner_->TargetPolicyOf(*page_);
  engine::ScopedRun attached(run_);
  TestId = GetParam(RequestText, "sid", "Ombrel");
  if (TestId.starts_with('*')) TestId.erase(0, 1);
  TestTo = GetParam(RequestText, "testto", TestTo);
  // No server at all is each kind's business (a DHCP test needs none).
  if (!TestTo.empty() && !HostParam("testto", TestTo, true)) return;
  // Joined when the run ends, so no thread outlives its test object.
  std::jthread detector;
  try {
    detector = std::jthread(DetectConnectionType, TestTo, run_);
  } catch (const std::system_error&) {
    base::AgentLogPrintf("StartThread failed\n");
  }

  engine::SetConfigDirectory(nullptr);
  engine::SetEngineLogSize(kEngineLogBytes);
  engine::SetConsoleEcho(0);
  engine::ResetEngineLog("Ombrel Test Audit\n");
  if (!TestServerConfirmed()) return;
  RunEngineTest();
}

bool CQLNTest::TestServerConfirmed() {
  const SiteConfirmation needed =
      ConfirmationNeeded(page_ ? page_->Origin() : PageOrigin{}, TestTo);
  if (needed.need == SiteConfirmation::Need::kNone) return true;
  if (needed.need == SiteConfirmation::Need::kAsk &&
      TestServerConfirmsSite(TestTo, needed.site_host)) {
    return true;
  }
  if (needed.need == SiteConfirmation::Need::kRefuse) {
    base::AgentLogPrintf("A page without a site of its own tests nowhere: test refused\n");
  }
  SendToPage(BuildErrorMessage(engine::kErrForbidden));
  SetPageStatus(page::status_code::kFailed);
  return false;
}

void CQLNTest::RunEngineTest() {
  int rc = CreateTest(TestId);
  if (rc == 0) rc = StartTest();
  if (rc != 0) return;

  SendToPage(page::AgentMessage(page::msg::kStarted, GetStartText()));

  platform::Clock& c = clock();
  int64_t reference_s = c.NowMs() / 1000;
  int64_t stored_elapsed = 0;
  std::string last_text;
  bool sent_any = false;
  for (;;) {
    // Nobody reads the results of a page that has gone; its test stops
    // within a poll, and the object's destruction ends the engine test.
    if (page_ && page_->PageClosed()) {
      base::AgentLogPrintf("Page closed on socket %d: test ended\n", SocketId);
      return;
    }
    const int progress = GetProgress();
    const int error = engine::GetLastTestError();
    const char* error_name = engine::GetTestErrorName(error);
    const int state = GetState();
    switch (state) {
      case 0:
        base::AgentLogPrintf("Test Invalid. Error: %s\n", error_name);
        SetPageStatus(page::status_code::kIdle);
        return;
      case 1:
        SendToPage(page::AgentMessage(page::msg::kStateInitialising));
        break;
      case 2:
        SendToPage(page::AgentMessage(page::msg::kStateConnecting));
        break;
      case 3:
        SendToPage(page::AgentMessage(page::msg::kStateWaitingForServer));
        break;
      case 4: {
        SetPageStatus(page::status_code::kTesting);
        std::string text = FormatProgress(progress) + GetProgressDetail();
        if (!sent_any || text != last_text) {
          SendToPage(page::AgentMessage(page::msg::kProgress, text));
          last_text = std::move(text);
          sent_any = true;
        } else if (stored_elapsed < 1) {
          stored_elapsed = c.NowMs() / 1000 - reference_s;
        } else {
          // Unchanged progress is repeated about once a second so the page
          // knows the test is still alive.
          SendToPage(page::AgentMessage(page::msg::kProgress, text));
          reference_s = c.NowMs() / 1000;
          stored_elapsed = 0;
        }
        break;
      }
      case 6:
        SetPageStatus(page::status_code::kSendingReport);
        SendToPage(page::AgentMessage(page::msg::kProgress, FormatProgress(95)));
        break;
      case 7:
        SetPageStatus(page::status_code::kComplete);
        OnTestEnd();
        return;
      case 8:
        base::AgentLogPrintf("Test Failed. Error: %s\n", error_name);
        // Read again: the worker may have published its error after the
        // name above was taken.
        SendToPage(BuildErrorMessage(engine::GetLastTestError()));
        OnTestEnd();
        SetPageStatus(page::status_code::kFailed);
        return;
      case 9:
        SetPageStatus(page::status_code::kTerminated);
        base::AgentLogPrintf("Test Terminated. Error: %s\n", error_name);
        return;
      default:
        break;
    }
    c.SleepMs(kPollPauseMs);
  }
}

std::string CQLNTest::BuildErrorMessage(int code) {
  constexpr page::AgentHeader k0400 = page::msg::kError;
  constexpr page::AgentHeader k0500 = page::msg::kFailed;
  struct Row {
    int code;
    page::AgentHeader header;
    const char* text;
  };
  static const Row kRows[] = {
      {-1, k0500, "The test is busy. Please wait then refresh the page and try again."},
      {-3, k0400,
       "The test handle is invalid. Please contact the test provider and report the issue."},
      {-4, k0500,
       "There are not enough resources available to run the test. Please contact the test "
       "provider and report the issue."},
      {-5, page::msg::kNotice,
       "The test server cannot be reached. This could be down to a loss of Internet/Network "
       "connectivity. Please contact the test provider and report the issue."},
      {-6, k0400,
       "The test could not open a socket. This is likely due to lack of admin privileges. Please "
       "restart the Ombrel with admin privileges."},
      {-7, k0500,
       "There is no data available for the test. Please contact the test provider and report the "
       "issue."},
      {-8, k0500,
       "There is not enough bandwidth available from the server to complete the test. Please "
       "contact the test provider and report the issue."},
      {-9, k0500,
       "The server reached its maximum bandwidth stream limit. Please contact the test provider "
       "and report the issue."},
      {-10, k0500,
       "The test was terminated.  Please contact the test provider and report the issue."},
      {-11, k0500,
       "The server is busy. This could be a throttle setting imposed by the provider. Please "
       "contact the test provider and report the issue."},
      {-12, k0400,
       "The domain entered could not be resolved. Please double check the domain and try again. "
       "If the problem persists please contact the test provider and report the issue."},
      {-15, k0400,
       "The parameters used for the test are invalid. Please contact the test provider and report "
       "the issue."},
      {-16, k0500,
       "A file needed for the test couldn't be retrieved. Please contact the test provider and "
       "report the issue."},
      {-17, k0400,
       "The operating system does not support time to live. Please restart Ombrel with admin "
       "privileges."},
      {-18, k0500,
       "The test failed to start (thread failure). Please contact the test provider and report "
       "the issue."},
      {-19, k0500,
       "Testing to this server is forbidden. Please contact the test provider and report the "
       "issue."},
  };
  for (const Row& row : kRows) {
    if (row.code == code) return page::AgentMessage(row.header, row.text);
  }
  return page::AgentMessage(k0400, std::string("The test didn't complete as expected: ") +
                                       engine::GetTestErrorName(code));
}

std::string CQLNTest::ConnectionTypeText() {
  std::string text = engine::GetConnectionText();
  return (text == "WiFi" || text == "Ethernet") ? text : "--";
}

}  // namespace ombrel::session
