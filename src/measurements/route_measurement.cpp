#include "measurements/route_measurement.h"

#include <algorithm>
#include <climits>

#include "base/agent_log.h"
#include "base/form_codec.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/core/report.h"
#include "engine/core/run_info.h"
#include "protocol/page_protocol.h"
#include "session/measurement_registry.h"
#include "session/message_format.h"
#include "session/page_limits.h"

namespace ombrel::measurements {

namespace page = protocol::page;
namespace limits = session::page_limits;

namespace {

constexpr int kRunPollMs = 500;

int Number(const std::string& text, const char* name, long long fallback) {
  const long long v = session::GetParamNumber(text, name, fallback);
  return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// A text from the server goes into the page's ',' and ';' separated hop
// data: its separators would shift every later field.
std::string HopText(const char* text) {
  if (text == nullptr || *text == '\0' || std::string_view(text) == "(null)") return "-";
  std::string out(text);
  for (char& c : out) {
    if (c == ',' || c == ';' || c == '&' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = ' ';
  }
  return out;
}

}  // namespace

CRouteTest::CRouteTest(const session::TestRequest& request) : CQLNTest(request) {}

CRouteTest::~CRouteTest() {
  JoinRunThread();
  if (handle_ != nullptr) engine::DestroyRouteTest(handle_);
}

void CRouteTest::JoinRunThread() {
  if (run_thread_.joinable()) run_thread_.join();
}

bool CRouteTest::ReadParameters() {
  const std::string& q = RequestText;
  allow_trace_any = session::GetParam(q, "allowtraceany", "yes");
  default_address = session::GetParam(q, "defaultaddress", "CLIENT");
  pings_per_hop = Number(q, "pingsperhop", 7);
  ping_timeout_ms = Number(q, "pingtimeout", 8000);
  node_timeout_ms = Number(q, "nodetimeout", 6000);
  null_hops = Number(q, "nullhop", 4);
  bidirectional = session::GetParam(q, "bidirectional", "yes");
  trace_list = session::GetParam(q, "tracelist", "CLIENT");
  test_id = Number(q, "testid", -3);
  trace_from = session::GetParam(q, "tracefrom", "CLIENT");
  group_id = Number(q, "groupid", -1);
  if (!ParamWithin("pingsperhop", pings_per_hop, limits::kMaxRoutePingsPerHop) ||
      !ParamWithin("pingtimeout", ping_timeout_ms, limits::kMaxRouteTimeoutMs) ||
      !ParamWithin("nodetimeout", node_timeout_ms, limits::kMaxRouteTimeoutMs) ||
      !ParamWithin("nullhop", null_hops, limits::kMaxRouteNullHops))
    return false;

  const std::string server = TestToText();
  auto client_is_server = [&](const std::string& t) { return t == "CLIENT" ? server : t; };
  std::string chosen;
  if (allow_trace_any == "no") {
    if (trace_list.find('+') != std::string::npos) {
      const std::string first = trace_list.substr(0, trace_list.find('+'));
      engine::LogPrintf("Next Address: %s\n", base::LogSafe(first).c_str());
      chosen = client_is_server(first);
    } else {
      chosen = client_is_server(trace_list);
    }
  } else {
    chosen = client_is_server(default_address);
  }
  if (!chosen.empty() &&
      !HostParam(allow_trace_any == "no" ? "tracelist" : "defaultaddress", chosen, true)) {
    return false;
  }
  if (trace_from == "CLIENT" && bidirectional == "no") {
    engine_target = chosen;
    has_engine_target = true;
  }
  target = chosen.substr(0, chosen.find(':'));
  return true;
}

int CRouteTest::CreateTest(const std::string& session_id) {
  if (!parsed_) {
    parsed_ = true;
    params_ok_ = ReadParameters();
  }
  if (!params_ok_) return engine::kErrInvalidParameter;
  state_.store(1);
  const std::string title =
      "\nRoute Test Audit\n----------------\nPingsPerHop: " + std::to_string(pings_per_hop) +
      "\nPingTimeout: " + std::to_string(ping_timeout_ms) +
      "\nRouteNodeTimeout: " + std::to_string(node_timeout_ms) +
      "\nRouteEndNullHops: " + std::to_string(null_hops) + "\n----------------\n\n";
  engine::ResetEngineLog(title.c_str());
  const int rc = engine::CreateRouteTest(
      &handle_, session_id.c_str(), has_engine_target ? engine_target.c_str() : nullptr,
      TestToText(), pings_per_hop, ping_timeout_ms, node_timeout_ms, null_hops, -1);
  const bool server_traces = (bidirectional == "yes" && !second_run) || trace_from == "SERVER";
  if (rc == 0) {
    if (server_traces) engine::SetRouteTraceFrom(handle_, TestToText());
    // This machine traces only the test server or what its configuration
    // names, never a target a page picked.
    engine::SetRouteTargetCheck(handle_, 1);
  }
  engine::SetRouteProxyFlag(handle_, SessionFlag);
  if (rc != 0) {
    SendToPage(page::AgentMessage(page::msg::kError, "Up Route Test Failed To Initialise"));
    return rc;
  }
  engine::SetRouteTestId(handle_, test_id);
  if (group_id != -1) engine::SetRouteGroupId(handle_, group_id);
  return rc;
}

int CRouteTest::StartTest() {
  JoinRunThread();
  try {
    run_thread_ = std::thread([this, run = run()] {
      engine::ScopedRun attached(run);
      Run();
    });
  } catch (const std::system_error&) {
    base::AgentLogPrintf("StartThread failed\n");
    return engine::kErrThreadStart;
  }
  return 0;
}

void CRouteTest::Run() {
  state_.store(engine::kStateTesting);
  if (handle_ == nullptr || engine::StartRouteTest(handle_, 0) != 0) {
    base::AgentLogPrintf("Test Start Error\n");
    // The engine failed its handle with the reason, which the page is told;
    // a state left at testing would have the test polled for ever.
    state_.store(engine::kStateFailed);
    return;
  }
  int state = 0;
  for (;;) {
    if (engine::GetRouteTestState(handle_, &state) != 0) break;
    if (state == engine::kStateTerminated && engine::GetRouteTestResult(handle_) != 0) break;
    if (state >= engine::kStateComplete) break;
    clock().SleepMs(kRunPollMs);
  }
  state_.store(state);
}

int CRouteTest::GetProgress() {
  int percent = 0;
  if (handle_ == nullptr || engine::GetRouteTestProgress(handle_, &percent) != 0) return 0;
  return percent;
}

int CRouteTest::GetState() {
  return state_.load();
}

std::string CRouteTest::DataText() {
  std::lock_guard lock(table_mutex_);
  std::string hop_data = "&hopdata=";
  int hops = 0;
  int pings = 0;
  if (handle_ != nullptr) {
    engine::GetRouteHopCount(handle_, &hops);
    engine::GetRoutePingsPerHop(handle_, &pings);
  }
  for (int i = 0; i < hops; ++i) {
    if (static_cast<int>(hop_table_.size()) <= i) {
      hop_table_.push_back({std::to_string(i + 1)});
      seen_hops_ += std::to_string(i + 1) + ",";
    }
    std::vector<std::string>& row = hop_table_[static_cast<size_t>(i)];
    row.resize(static_cast<size_t>(pings) + 3);
    std::string address = "---";
    for (int j = 0; j < pings; ++j) {
      char text[20];
      int length = sizeof text;
      int ms = -1;
      engine::GetRoutePingTime(handle_, i, j, &ms);
      if (engine::GetRoutePingAddress(handle_, i, j, text, &length) == 0 && length > 0)
        address = text;
      row[static_cast<size_t>(j) + 1] = ms < 0 ? "---" : std::to_string(ms);
    }
    int loss = 0;
    engine::GetRouteHopLoss(handle_, i, &loss);
    row[static_cast<size_t>(pings) + 1] = address;
    row[static_cast<size_t>(pings) + 2] = loss < 0    ? "---"
                                          : loss == 0 ? "noloss"
                                                      : std::to_string(loss / 10);

    int timed_out = 0, avg = -1, max = -1, min = -1, dsf = -1;
    const char* name = nullptr;
    const char* owner = nullptr;
    const char* geo = nullptr;
    engine::GetRouteHopTimedOut(handle_, i, &timed_out);
    engine::GetRouteHopAvgMs(handle_, i, &avg);
    engine::GetRouteHopMaxMs(handle_, i, &max);
    engine::GetRouteHopMinMs(handle_, i, &min);
    engine::GetRouteHopName(handle_, i, &name);
    engine::GetRouteHopOwner(handle_, i, &owner);
    engine::GetRouteHopGeo(handle_, i, &geo);
    engine::GetRouteHopDsf(handle_, i, &dsf);
    hop_data += std::to_string(i) + "," + (address.empty() ? "-" : address) + "," +
                std::to_string(timed_out) + "," + std::to_string(avg) + "," + std::to_string(max) +
                "," + std::to_string(min) + "," + std::to_string(loss / 10) + "," + HopText(name) +
                "," + HopText(owner) + "," + HopText(geo) + "," + std::to_string(dsf) + ";";
  }
  const char* direction = bidirectional == "yes"   ? (second_run ? "to" : "from")
                          : trace_from == "SERVER" ? "from"
                                                   : "to";
  return "bi=" + std::string(bidirectional == "no" ? "no" : "yes") + "&dir=" + direction +
         "&address=" + (has_engine_target ? engine_target : std::string(TestToText())) +
         "&pph=" + std::to_string(pings_per_hop) + hop_data;
}

std::string CRouteTest::GetProgressDetail() {
  const int64_t now = clock().NowMs();
  if (detail_.empty() || now - detail_built_ms_ >= kRouteDetailRefreshMs) {
    detail_ = DataText();
    detail_built_ms_ = now;
  }
  return detail_;
}

void CRouteTest::OnTestEnd() {
  JoinRunThread();
  SendToPage(page::AgentMessage(page::msg::kProgress, "100"));
  SendToPage(page::AgentMessage(page::msg::kComplete, DataText()));
  int report_id = -1;
  if (handle_ == nullptr || engine::GetRouteReportId(handle_, &report_id) != 0) report_id = -1;
  if (!report_ids.empty()) report_ids += "|";
  report_ids += std::to_string(report_id);
  std::string audit;
  if (engine::GetEngineLog(&audit) == 0 && !audit.empty()) {
    last_audit = audit;
    SendToPage(page::AgentMessage(page::msg::kAudit, "&ad=" + audit));
  }
  if (group_id != -1 && (handle_ == nullptr || engine::GetRouteGroupId(handle_, &group_id) != 0))
    group_id = -1;
  engine::LogPrintf("Connection type:n----------------------\n\n %s\n\n",
                    engine::GetConnectionText().c_str());
  if (group_id == -1) {
    SendToPage(page::AgentMessage(page::msg::kReportIds, "&repid=" + std::to_string(report_id) +
                                                             engine::ReportKeyField(report_id)));
  } else {
    SendToPage(page::AgentMessage(
        page::msg::kReportIds,
        "repid=" + std::to_string(report_id) + engine::ReportKeyField(report_id) +
            "&gid=" + std::to_string(group_id) + "&ct=" + ConnectionTypeText() +
            "&pxy=" + std::to_string(static_cast<int>(SessionFlag)) + "&kvrids=" + report_ids));
  }
  if (handle_ != nullptr) engine::DestroyRouteTest(handle_);
  handle_ = nullptr;
  {
    std::lock_guard lock(table_mutex_);
    hop_table_.clear();
    seen_hops_.clear();
  }
  detail_.clear();
  if (!second_run && bidirectional == "yes") {
    second_run = true;
    engine_target = target;
    has_engine_target = true;
    RunEngineTest();
  }
}

void RegisterRouteTest() {
  session::TestType type;
  type.kind_code = "03";
  type.creation_text = "Speed test created";
  type.create = [](const session::TestRequest& request) -> std::unique_ptr<session::CQLNTest> {
    return std::make_unique<CRouteTest>(request);
  };
  session::RegisterTestType("route", std::move(type));
}

}  // namespace ombrel::measurements
