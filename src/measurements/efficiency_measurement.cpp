#include "measurements/efficiency_measurement.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/agent_log.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/core/report.h"
#include "engine/speed/speed_engine.h"
#include "protocol/page_protocol.h"
#include "protocol/speed_wire.h"
#include "session/measurement_registry.h"
#include "session/message_format.h"
#include "session/page_commands.h"
#include "session/page_limits.h"

namespace ombrel::measurements {

namespace page = protocol::page;

using namespace engine;

namespace {

constexpr int kPollMs = 100;

int Number(const std::string& text, const char* name, long long fallback) {
  const long long v = session::GetParamNumber(text, name, fallback);
  return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// Tenths written with six decimals ("98.700000" for 987).
std::string SixDecimalTenths(int value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%f", value / 10.0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(std::min<int>(n, sizeof buffer - 1)))
               : std::string();
}

template <typename T>
std::string JoinList(const std::vector<T>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

bool EndState(int state) {
  return state == kStateComplete || state == kStateFailed || state == kStateTerminated;
}

}  // namespace

std::string LineToAchievedText(int line_kbps, int achieved_kbps) {
  // A run that moved nothing, or found no line speed, has no ratio to give.
  if (achieved_kbps <= 0 || line_kbps < 0) return "error";
  return std::to_string(static_cast<uint32_t>(line_kbps) / static_cast<uint32_t>(achieved_kbps));
}

// ---------------------------------------------------------------------------

CEfficiencyTest::CEfficiencyTest(const session::TestRequest& request,
                                 std::shared_ptr<SpeedEngineAccess> engine)
    : CQLNTest(request), engine_(std::move(engine)) {}

CEfficiencyTest::~CEfficiencyTest() {
  run_.RequestStop();
  // Stop the engine first so the run thread's wait ends at once.
  if (download_) download_->Terminate();
  run_.Join();
  download_.reset();
  if (report_ != nullptr) FreeSpeedReport(report_);
}

int CEfficiencyTest::CreateTest(const std::string& /*test_id*/) {
  base::AgentLogPrintf("Efficiency Test Init\n");
  const std::string& q = RequestText;
  test_length = Number(q, "testtime", 8000);
  receive_buffer = Number(q, "recbuff", 65535);
  send_buffer = Number(q, "sendbuff", 65535);
  up_type = session::GetParam(q, "uptype", "socket");
  down_type = session::GetParam(q, "downtype", "socket");
  rtt_before = Number(q, "rttnumtests1", 3);
  rtt_after_download = Number(q, "rttnumtests2", 2);
  rtt_after_upload = Number(q, "rttnumtests", 3);
  display_speed = session::GetParam(q, "displayspeed", "app");
  download_sessions = Number(q, "numsockets", 2);
  upload_sessions = Number(q, "numusockets", 1);
  test_id = Number(q, "testid", -2);
  group_id = Number(q, "groupid", -1);
  final_report = session::GetParam(q, "finalreport", "no");
  base::AgentLogPrintf("Test Duration set as %i\n", test_length);
  state_.store(1);

  // Nothing the page names may size an allocation or a thread count beyond
  // its limit. The upload figures are only printed.
  namespace limits = session::page_limits;
  if (!ParamWithin("testtime", test_length, limits::kMaxTestTimeMs) ||
      !ParamWithin("recbuff", receive_buffer, limits::kMaxSocketBuffer) ||
      !ParamWithin("sendbuff", send_buffer, limits::kMaxSocketBuffer) ||
      !ParamWithin("rttnumtests1", rtt_before, limits::kMaxRttCount) ||
      !ParamWithin("rttnumtests2", rtt_after_download, limits::kMaxRttCount) ||
      !ParamWithin("numsockets", download_sessions, limits::kMaxSessions)) {
    return kErrInvalidParameter;
  }

  std::string audit = "\nSpeed Test Audit\n----------------\n";
  auto line = [&audit](const char* name, const std::string& value) {
    audit += name;
    audit += value;
    audit += "\n";
  };
  line("Ombrel Version: ", std::to_string(session::CurrentVersion.load()));
  line("Ombrel Build: ", std::to_string(session::CurrentBuild.load()));
  line("Duration: ", std::to_string(test_length) + "ms");
  line("Receive Buffer: ", std::to_string(receive_buffer));
  line("Send Buffer: ", std::to_string(send_buffer));
  line("Up Test Type: ", up_type);
  line("Down Test Type: ", down_type);
  line("App or Cap: ", display_speed + " (app = application, end = capacity)");
  line("Down Sessions: ", std::to_string(download_sessions));
  line("Up Sessions: ", std::to_string(upload_sessions));
  line("RTT Before: ", std::to_string(rtt_before));
  line("RTT After Down: ", std::to_string(rtt_after_download));
  line("RTT After Up: ", std::to_string(rtt_after_upload));
  audit += "----------------\n\n";
  ResetEngineLog(audit.c_str());
  base::AgentLogPrintf("Test Server: %s\n", TestToText());

  const int rc = engine_->Create(kSpeedDownload, TestTo, test_length, &download_);
  if (rc != 0) {
    SendToPage(page::AgentMessage(page::msg::kError, "Downstream Initialisation Failed"));
    return rc;
  }
  SpeedDirectionSettings s;
  s.receive_buffer = receive_buffer;
  s.send_buffer = send_buffer;
  s.rtt_before = rtt_before;
  s.rtt_after = rtt_after_download;
  s.transport = down_type == "socket" ? kTransportSocketThenHttp : kTransportHttp;
  s.use_session_count = 1;
  s.session_count = download_sessions;
  download_->Configure(s);
  return 0;
}

int CEfficiencyTest::StartTest() {
  const int rc = run_.Start(&state_, [this] { Run(); });
  if (rc != 0) SetLastTestError(rc);
  return rc;
}

int CEfficiencyTest::GetProgress() {
  int percent = 0;
  if (!download_ || download_->Progress(&percent) != 0) return 0;
  return percent;
}

int CEfficiencyTest::GetState() {
  run_.Polled();
  return state_.load();
}

int CEfficiencyTest::GetCurrentRate() {
  int kbps = -1;
  if (!download_ || download_->CurrentSpeed(&kbps) != 0) return -1;
  return kbps;
}

std::string CEfficiencyTest::GetProgressDetail() {
  return "cbw=" + std::to_string(GetCurrentRate());
}

void CEfficiencyTest::Run() {
  run_.WaitForFirstPoll();
  base::AgentLogPrintf("Efficiency Test Thread\n");
  CreateSpeedReport(&report_);
  std::string result_text;
  int last_state = 0;
  const int started = download_->Start();
  if (started == 0) {
    int state = download_->State();
    // The engine signals every state change; the limit only bounds how long
    // a stop request can go unseen.
    while (state != 0 && !EndState(state) && !run_.stopping()) {
      state = download_->WaitForChange(state, kPollMs);
    }
    if (state == kStateComplete) {
      // Read once: the page's text and the report's figures both come from
      // this one result.
      SpeedResult result;
      const bool have = download_->Result(&result) == 0;
      result_text = BuildResultText(have ? &result : nullptr);
      if (have) RecordFigures(result);
    }
    last_state = state;
  } else {
    // A handle that never ran would otherwise hold the test in its first
    // state for ever: the start's error ends it.
    last_state = download_->State();
    if (!EndState(last_state)) {
      SetLastTestError(started);
      last_state = kStateFailed;
    }
  }
  if (run_.stopping()) return;
  SendToPage(page::AgentMessage(page::msg::kComplete, "100" + result_text));
  state_.store(last_state);
}

std::string CEfficiencyTest::BuildResultText(const SpeedResult* r) const {
  if (r == nullptr) {
    // Every figure of the result is missing: each item says so.
    return "&bw=error&qos=error&line=error&mp=error&ap=error&route=error&fi=error&auc=error"
           "&muc=error&type=error&tr=1&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error"
           "&dtt=error&dtb=error";
  }
  std::string t = "&bw=" + std::to_string(r->achieved_kbps) + "&qos=" + SixDecimalTenths(r->qos);
  t += "&line=" + std::to_string(r->line_speed) + "&mp=" + std::to_string(r->max_pause) +
       "&ap=" + std::to_string(r->average_pause);
  t += "&route=" + std::to_string(r->route_speed);
  t += "&fi=" + std::to_string(r->route_shortfall / 10);
  t += "&auc=" + LineToAchievedText(r->line_speed, r->achieved_kbps);
  t += "&muc=" + SixDecimalTenths(r->route_ratio);
  t += r->http_used ? "&type=http" : "&type=socket";
  if (r->mtu > 0) t += "&mtu=" + std::to_string(r->mtu);
  t += "&tr=1";
  if (r->rtt) {
    t += "&rmin=" + std::to_string(r->rtt->minimum) + "&ravg=" + std::to_string(r->rtt->average) +
         "&rmax=" + std::to_string(r->rtt->maximum) +
         "&rnum=" + std::to_string(r->rtt->samples.size()) + "&rsam=" + JoinList(r->rtt->samples);
  } else {
    t += "&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error";
  }
  std::string ms_text, bytes_text;
  for (size_t i = 0; i < r->data_times.size(); ++i) {
    if (i > 0) {
      ms_text += ',';
      bytes_text += ',';
    }
    ms_text += std::to_string(r->data_times[i].ms);
    bytes_text += std::to_string(r->data_times[i].bytes);
  }
  t += "&dtt=" + ms_text + "&dtb=" + bytes_text;
  return t;
}

void CEfficiencyTest::RecordFigures(const SpeedResult& r) {
  metrics_seen_ = r.mtu > 0;
  sessions_used_ = r.sessions_used;
  transport_used_ = r.http_used ? 1 : 0;
  if (report_ == nullptr) return;
  if (r.rtt) {
    SetReportRtt(report_, r.rtt->minimum, r.rtt->maximum, r.rtt->average, r.route_speed);
  } else {
    SetReportRtt(report_, -1, -1, -1, r.route_speed);
  }
  // The report carries the rate in bit/s; above what 32 bits hold in bit/s
  // (about 2.1 Gbit/s) it keeps Kbps and the body adds the three zeros.
  const int64_t bps = int64_t{r.achieved_kbps} * 1000;
  if (bps <= INT32_MAX) {
    SetReportDownloadBps(report_, static_cast<int>(bps), r.line_speed, r.qos, r.max_pause,
                         r.average_pause, r.data_times);
  } else {
    SetReportDownload(report_, r.achieved_kbps, r.line_speed, r.qos, r.max_pause, r.average_pause,
                      r.data_times);
  }
  if (!metrics_seen_) return;
  std::vector<int32_t> detail_bytes;
  for (uint32_t bytes : r.detail_bytes) detail_bytes.push_back(static_cast<int32_t>(bytes));
  std::vector<int32_t> detail_ms = r.detail_ms;
  detail_ms.resize(std::min(detail_ms.size(), detail_bytes.size()));
  detail_bytes.resize(detail_ms.size());
  uint32_t values[protocol::speed::kSendCounterKeys.size()] = {};
  std::copy_n(r.counters.begin(), std::min(std::size(values), r.counters.size()), values);
  SetReportDownloadCounters(report_, detail_ms, detail_bytes, r.mtu, values);
}

void CEfficiencyTest::OnTestEnd() {
  // The run thread has finished once the state left 4.
  run_.Join();
  const std::string tot = "&tot=" + std::to_string(transport_used_);
  if (final_report != "no") {
    // The page posts its own final report: nothing is posted here.
    SendToPage(page::AgentMessage(page::msg::kAudit, "&ad=-1"));
    SendToPage(page::AgentMessage(page::msg::kReportIds, "&repid=-1" + tot));
    return;
  }
  std::string audit;
  if (GetEngineLog(&audit) == 0 && !audit.empty()) {
    SendToPage(page::AgentMessage(page::msg::kAudit, "&ad=" + audit));
  }
  int report_id = -1;
  if (report_ != nullptr) {
    if (group_id != -1) {
      SetReportTestId(report_, group_id);
      base::AgentLogPrintf("Group ID Set %i\n", group_id);
    }
    SetReportTestSpecId(report_, test_id);
    SetReportServer(report_, TestTo.c_str());
    SetReportSessions(report_, sessions_used_, 0);
    SetReportProxy(report_, SessionFlag);
    int rc;
    if (metrics_seen_) {
      base::AgentLogPrintf(
          "ACM has been detected and SendQualityTestReport has been used to submit report\n");
      rc = engine_->PostReport(report_, TestTo.c_str(), TestId.c_str(), &report_id);
    } else {
      base::AgentLogPrintf(
          "ACM has NOT been detected and SendSpeedTestReport has been used to submit report\n");
      rc = engine_->PostSpeedReport(report_, TestTo.c_str(), TestId.c_str(), &report_id);
    }
    if (rc != 0) report_id = -1;
    if (group_id != -1) {
      int g = -1;
      group_id = GetReportTestId(report_, &g) == 0 ? g : -1;
    }
  }
  // Without a report the page still learns that none was stored.
  if (group_id == -1) {
    SendToPage(page::AgentMessage(
        page::msg::kReportIds,
        "&repid=" + std::to_string(report_id) + engine::ReportKeyField(report_id) + tot));
  } else {
    base::AgentLogPrintf("Group ID Fetched %i\n", group_id);
    SendToPage(page::AgentMessage(page::msg::kReportIds, "repid=" + std::to_string(report_id) +
                                                             engine::ReportKeyField(report_id) +
                                                             "&gid=" + std::to_string(group_id) +
                                                             tot));
  }
}

void RegisterEfficiencyTest() {
  session::TestType type;
  type.kind_code = std::string(page::kind_code::kEfficiency);
  type.creation_text = "Speed test created";
  type.create = [](const session::TestRequest& request) -> std::unique_ptr<session::CQLNTest> {
    return std::make_unique<CEfficiencyTest>(request);
  };
  session::RegisterTestType("efficiency", std::move(type));
}

}  // namespace ombrel::measurements
