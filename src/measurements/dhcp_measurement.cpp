#include "measurements/dhcp_measurement.h"

#include <algorithm>
#include <climits>

#include "base/agent_log.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/core/report.h"
#include "platform/network_interface.h"
#include "protocol/dhcp_wire.h"
#include "protocol/page_protocol.h"
#include "session/measurement_registry.h"
#include "session/message_format.h"
#include "session/page_commands.h"
#include "session/page_limits.h"

namespace ombrel::measurements {

namespace page = protocol::page;

namespace {

int Number(const std::string& text, const char* name, long long fallback) {
  const long long v = session::GetParamNumber(text, name, fallback);
  return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

CDhcpTest::CDhcpTest(const session::TestRequest& request, std::shared_ptr<DhcpEngineAccess> engine)
    : CQLNTest(request), engine_(std::move(engine)) {}

CDhcpTest::~CDhcpTest() {
  // The handle's destruction stops its worker first.
  handle_.reset();
}

int CDhcpTest::CreateTest(const std::string& /*test_id*/) {
  const std::string& q = RequestText;
  options = session::GetParam(q, "options", "");
  test_spec_id = Number(q, "testid", 0);
  group_id = Number(q, "groupid", -1);
  retries = Number(q, "retry", 2);
  wait_seconds = Number(q, "timeo", 4);
  interface_name = session::GetParam(q, "iface", "");

  namespace limits = session::page_limits;
  bool more_codes = false;
  protocol::dhcp::ParseOptionCodes(options, limits::kMaxDhcpOptionCodes, &more_codes);
  if (!ParamWithin("retry", retries, limits::kMaxDhcpRetries) ||
      !ParamWithin("timeo", wait_seconds, limits::kMaxDhcpWaitSeconds) ||
      !ParamWithin("options", more_codes ? limits::kMaxDhcpOptionCodes + 1 : 0,
                   limits::kMaxDhcpOptionCodes) ||
      // The text goes into the audit and the result as the page wrote it: a
      // control byte in it is refused like a list too long.
      !ParamWithin("options",
                   std::any_of(options.begin(), options.end(),
                               [](char c) {
                                 return static_cast<unsigned char>(c) < 0x20 ||
                                        static_cast<unsigned char>(c) >= 0x7F;
                               })
                       ? 1
                       : 0,
                   0) ||
      // A name no interface could have is refused like a number too large.
      !ParamWithin("iface",
                   interface_name.empty() || platform::ValidInterfaceName(interface_name) ? 0 : 1,
                   0)) {
    return engine::kErrInvalidParameter;
  }

  std::string audit = "\nDHCP Test Audit\n----------------\n";
  audit += "Ombrel Version: " + std::to_string(session::CurrentVersion.load()) + "\n";
  audit += "Ombrel Build: " + std::to_string(session::CurrentBuild.load()) + "\n";
  audit += "Options Requested: " + options + "\n";
  audit += "----------------\n\n";
  engine::ResetEngineLog(audit.c_str());

  DhcpSettings s;
  s.options = options;
  s.report_key = TestId;
  s.test_spec_id = test_spec_id;
  s.server = TestTo;
  s.retries = retries;
  s.wait_seconds = wait_seconds;
  s.group_id = group_id;
  s.proxy = SessionFlag;
  s.interface_name = interface_name;
  return engine_->Create(s, &handle_);
}

int CDhcpTest::StartTest() {
  if (!handle_) return engine::kErrInvalidHandle;
  return handle_->Start();
}

int CDhcpTest::GetProgress() {
  int percent = 0;
  if (!handle_ || handle_->Progress(&percent) != 0) return 0;
  return percent;
}

int CDhcpTest::GetState() {
  return handle_ ? handle_->State() : 0;
}

void CDhcpTest::OnTestEnd() {
  SendToPage(page::AgentMessage(page::msg::kProgress, "100"));
  if (!handle_) return;
  // A client port the process may not use is said in so many words, beside
  // the general socket message the page has already had.
  if (const std::string failure = handle_->FailureText(); !failure.empty()) {
    SendToPage(page::AgentMessage(page::msg::kError, failure));
  }
  auto text = [](int rc, const std::string& value) -> std::string {
    if (rc == 0) return value;
    return rc == engine::kErrNoData ? std::string() : std::string("Err");
  };
  std::string received, requested;
  const std::string received_text = text(handle_->ReceivedOptions(&received), received);
  const std::string requested_text = text(handle_->RequestedOptions(&requested), requested);
  int offer = -1;
  if (handle_->Offer(&offer) != 0) offer = -1;

  std::string result = "&ip=" + std::to_string(offer);
  result += requested_text == "Err" ? "&optreq=-1" : "&optreq=" + requested_text;
  result += received_text == "Err" ? "&optrec=-1" : "&optrec=" + received_text;
  SendToPage(page::AgentMessage(page::msg::kComplete, "100" + result));

  int report_id = -1;
  if (handle_->ReportId(&report_id) != 0) report_id = -1;
  if (group_id != -1) {
    int g = -1;
    group_id = handle_->GroupId(&g) == 0 ? g : -1;
  }

  std::string audit;
  if (engine::GetEngineLog(&audit) == 0 && !audit.empty()) {
    SendToPage(page::AgentMessage(page::msg::kAudit, "&ad=" + audit));
  } else {
    SendToPage(page::AgentMessage(page::msg::kAudit, "&ad=audit error"));
  }

  if (group_id < 0) {
    SendToPage(page::AgentMessage(
        page::msg::kReportIdsMore,
        "&repid=" + std::to_string(report_id) + engine::ReportKeyField(report_id)));
  } else {
    SendToPage(page::AgentMessage(
        page::msg::kReportIds,
        "repid=" + std::to_string(report_id) + engine::ReportKeyField(report_id) +
            "&gid=" + std::to_string(group_id) + "&ct=" + ConnectionTypeText() +
            "&pxy=" + std::to_string(static_cast<int>(SessionFlag))));
  }
}

void RegisterDhcpTest() {
  session::TestType type;
  type.kind_code = "17";
  type.create = [](const session::TestRequest& request) -> std::unique_ptr<session::CQLNTest> {
    return std::make_unique<CDhcpTest>(request);
  };
  session::RegisterTestType("dhcp", std::move(type));
}

}  // namespace ombrel::measurements
