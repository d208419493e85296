#include "measurements/firewall_measurement.h"

#include "base/agent_log.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/core/report.h"
#include "engine/firewall/firewall_engine.h"
#include "protocol/page_protocol.h"
#include "session/measurement_registry.h"
#include "session/message_format.h"
#include "session/page_commands.h"
#include "session/page_limits.h"

namespace ombrel::measurements {

namespace page = protocol::page;
namespace fw = protocol::firewall;
namespace limits = session::page_limits;

namespace {

int Number(const std::string& text, const char* name, long long fallback) {
  const long long v = session::GetParamNumber(text, name, fallback);
  return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

std::string BuildFirewallResultText(
    const std::function<int(int port, int protocol, int* result)>& result) {
  std::string open;
  std::string blocked;
  int open_count = 0;
  int blocked_count = 0;
  bool stopped = false;
  for (int protocol : {engine::kFirewallTcp, engine::kFirewallUdp}) {
    const char* name = protocol == engine::kFirewallTcp ? "TCP" : "UDP";
    // Every port a group can hold, the top one included.
    for (int port = 1; port <= 65535 && !stopped; ++port) {
      int r = -1;
      if (result(port, protocol, &r) != 0) {
        stopped = true;
        break;
      }
      if (r < 0) continue;
      std::string& list = r == 1 ? open : blocked;
      list += std::to_string(port) + ":" + name + ";";
      ++(r == 1 ? open_count : blocked_count);
    }
  }
  if (!open.empty()) open.pop_back();
  if (!blocked.empty()) blocked.pop_back();
  return "op=" + open + "&bp=" + blocked + "&popen=" + std::to_string(open_count) +
         "&pblock=" + std::to_string(blocked_count);
}

int FirewallProgress(int finished, int total) {
  if (finished <= 0 || total <= 0) return 0;
  int percent = static_cast<int>((int64_t{finished} * 100 + total / 2) / total);
  if (percent > 100) percent = 100;
  if (finished < total && percent == 100) percent = 99;
  return percent;
}

CFirewallTest::CFirewallTest(const session::TestRequest& request,
                             std::shared_ptr<FirewallEngineAccess> engine)
    : CQLNTest(request), access_(std::move(engine)) {}

// The engine handle goes first: destroying it stops its worker.
CFirewallTest::~CFirewallTest() {
  engine_.reset();
}

int CFirewallTest::CreateTest(const std::string& /*test_id*/) {
  SendToPage("Test Params: " + RequestText);
  const std::string& q = RequestText;
  port_groups = session::GetParam(q, "testports", "");
  test_id = Number(q, "testid", -12);
  group_id = Number(q, "groupid", -1);

  fw::PortGroupLimits l;
  l.max_groups = static_cast<size_t>(limits::kMaxFirewallGroups);
  l.max_ports = limits::kMaxFirewallPorts;
  l.max_probes = static_cast<int>(limits::kMaxFirewallProbesPerPort);
  l.max_probe_total = limits::kMaxFirewallPorts * limits::kMaxFirewallProbesPerPort;
  l.max_timeout_ms = static_cast<int>(limits::kMaxFirewallTimeoutMs);
  l.max_field = static_cast<size_t>(limits::kMaxFirewallFieldLength);
  std::string error;
  const auto groups = fw::ParsePortGroupText(port_groups, l, &error);
  if (!groups) {
    // The whole text is refused: testing some of what the page asked for
    // would show a result it did not ask for.
    base::AgentLogPrintf("Firewall port groups refused: %s\n", error.c_str());
    SendToPage(BuildErrorMessage(engine::kErrInvalidParameter));
    SendToPage("Firewall port groups refused: " + error);
    SetPageStatus(page::status_code::kFailed);
    return engine::kErrInvalidParameter;
  }

  state_ = engine::kStateInitialising;
  std::string title = "\nFirewall Test Audit\n----------------\n";
  title += "Ombrel Version: " + std::to_string(session::CurrentVersion.load()) + "\n";
  title += "Ombrel Build: " + std::to_string(session::CurrentBuild.load()) + "\n";
  title += "----------------\n\n";
  engine::ResetEngineLog(title.c_str());

  int rc = access_->Create(TestToText(), TestToAlt(), &engine_);
  if (rc != 0) {
    SendToPage(page::AgentMessage(page::msg::kError, "The Firewall test failed to initialize"));
    return rc;
  }
  for (const fw::PortGroupSpec& g : *groups) {
    for (int port = g.first_port; port <= g.last_port; ++port) {
      entries_.push_back(
          {std::to_string(port) + (g.tcp ? " TCP" : " UDP"), g.target, std::to_string(g.probes)});
    }
    ++last_group_;
    rc = engine_->AddGroup(g);
    if (rc != 0) {
      SendToPage(BuildErrorMessage(rc));
      return rc;
    }
  }
  group_count_ = last_group_ + 1;
  engine_->SetReportKey(TestId);
  engine_->SetTestSpecId(test_id);
  engine_->SetProxyFlag(SessionFlag);
  if (group_id != -1) engine_->SetGroupId(group_id);
  return 0;
}

int CFirewallTest::StartTest() {
  return engine_ ? engine_->Start() : engine::kErrInvalidHandle;
}

int CFirewallTest::GetState() {
  const int s = engine_ ? engine_->State() : 0;
  state_ = s;
  return s;
}

int CFirewallTest::GetProgress() {
  int open = 0;
  int blocked = 0;
  if (!engine_ || engine_->OpenCount(&open) != 0 || engine_->BlockedCount(&blocked) != 0) {
    return 0;
  }
  return FirewallProgress(open + blocked, static_cast<int>(entries_.size()));
}

std::string CFirewallTest::GetStatusText() {
  if (!engine_) return "";
  int open = 0;
  int blocked = 0;
  const bool open_ok = engine_->OpenCount(&open) == 0;
  const bool blocked_ok = engine_->BlockedCount(&blocked) == 0;
  std::string text = open_ok ? "po=" + std::to_string(open) : "po=error";
  text += blocked_ok ? "&pb=" + std::to_string(blocked) : "&pb=error";
  const int finished = (open_ok ? open : 0) + (blocked_ok ? blocked : 0);
  if (finished >= 0 && static_cast<size_t>(finished) < entries_.size()) {
    const PortEntry& next = entries_[static_cast<size_t>(finished)];
    text += "&info=" + next.label + "&tgt=" + next.target + "&tpp=" + next.probes;
  }
  if (state_.load() == engine::kStateComplete) {
    std::string ids;
    for (int i = 0; i < group_count_; ++i) {
      int id = 0;
      if (engine_->GroupReportId(i, &id) != 0 || id <= 0) continue;
      if (!ids.empty()) ids += '|';
      ids += std::to_string(id);
    }
    text += "&blk=comp&kvrids=" + ids;
  }
  return text;
}

std::string CFirewallTest::GetStartText() {
  return "ptbt=" + std::to_string(entries_.size());
}

void CFirewallTest::OnTestEnd() {
  if (!engine_) return;
  const std::string status = GetStatusText();
  if (!status.empty()) SendToPage(page::AgentMessage(page::msg::kProgress, "100" + status));
  SendToPage(page::AgentMessage(
      page::msg::kComplete, BuildFirewallResultText([this](int port, int protocol, int* result) {
        return engine_->PortResult(port, protocol, result);
      })));
  std::string audit;
  if (engine::GetEngineLog(&audit) == 0 && !audit.empty()) {
    SendToPage(page::AgentMessage(page::msg::kAudit, "&ad=" + audit));
  }
  int report_id = -1;
  if (engine_->GroupReportId(last_group_, &report_id) != 0) report_id = -1;
  if (group_id != -1) {
    int g = -1;
    group_id = engine_->GroupId(&g) == 0 ? g : -1;
  }
  if (group_id == -1) {
    SendToPage(page::AgentMessage(page::msg::kReportIds, "&repid=" + std::to_string(report_id) +
                                                             engine::ReportKeyField(report_id)));
  } else {
    SendToPage(page::AgentMessage(
        page::msg::kReportIds,
        "repid=" + std::to_string(report_id) + engine::ReportKeyField(report_id) +
            "&gid=" + std::to_string(group_id) + "&ct=" + ConnectionTypeText() +
            "&pxy=" + std::to_string(static_cast<int>(SessionFlag))));
  }
}

void RegisterFirewallTest() {
  session::TestType type;
  type.kind_code = "12";
  type.creation_text = "Firewall test created";
  type.create = [](const session::TestRequest& request) -> std::unique_ptr<session::CQLNTest> {
    return std::make_unique<CFirewallTest>(request);
  };
  session::RegisterTestType("firewall", std::move(type));
}

}  // namespace ombrel::measurements
