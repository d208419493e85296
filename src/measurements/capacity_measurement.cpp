#include "measurements/capacity_measurement.h"

#include <algorithm>
#include <cstdio>

#include "base/agent_log.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/core/report.h"
#include "protocol/page_protocol.h"
#include "session/measurement_registry.h"
#include "session/message_format.h"
#include "session/page_commands.h"
#include "session/page_limits.h"

namespace ombrel::measurements {

namespace page = protocol::page;
namespace limits = session::page_limits;

using namespace engine;

namespace {

constexpr int kPollMs = 100;

int Number(const std::string& text, const char* name, long long fallback) {
  const long long v = session::GetParamNumber(text, name, fallback);
  return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

std::string Fixed(double value, int decimals) {
  char buffer[64];
  const int n = snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return n > 0 ? std::string(buffer, static_cast<size_t>(std::min<int>(n, sizeof buffer - 1)))
               : std::string();
}

}  // namespace

CCapacityTest::CCapacityTest(const session::TestRequest& request,
                             std::shared_ptr<CapacityEngineAccess> engine)
    : CQLNTest(request), engine_(std::move(engine)) {}

CCapacityTest::~CCapacityTest() {
  run_.RequestStop();
  // Stop the engine first so the run thread's polls end at once.
  if (down_) down_->Terminate();
  if (up_) up_->Terminate();
  run_.Join();
  current_.store(nullptr);
  if (down_) {
    down_.reset();
    SendToPage("Down Handle Deleted");
  }
  if (up_) {
    up_.reset();
    SendToPage("Upstream Handle Deleted");
  }
  if (report_ != nullptr) DestroyCapacityReport(report_);
}

int CCapacityTest::CreateTest(const std::string& /*test_id*/) {
  SendToPage("Test Init Entered");
  std::string title = "\nCapacity Test Related Information\n----------------\n";
  title += "Ombrel Version: " + std::to_string(session::CurrentVersion.load()) + "\n";
  title += "Ombrel Build: " + std::to_string(session::CurrentBuild.load()) + "\n";
  title += "----------------\n\n";
  ResetEngineLog(title.c_str());

  const std::string& q = RequestText;
  packet_size = Number(q, "udppacketsize", 1000);
  const int initial_down = Number(q, "udpinitialbandwidth", 1500);
  const int initial_up = Number(q, "udpinitialubandwidth", 1500);
  max_rate_down = Number(q, "udpmaxbandwidth", 6000);
  max_rate_up = Number(q, "udpmaxubandwidth", 6000);
  confirmations = Number(q, "confirmations", 2);
  const int significant = Number(q, "significantloss", 5);
  const int none = Number(q, "noloss", 1);
  delay_after_loss = Number(q, "losswait", 1000);
  test_spec_id = Number(q, "testid", -7);
  group_id = Number(q, "groupid", -1);
  run_down = session::GetParam(q, "dodownload", "yes") == "yes";
  run_up = session::GetParam(q, "doupload", "yes") == "yes";
  // A page that asks for neither gets both.
  if (!run_down && !run_up) run_down = run_up = true;

  // Rates are multiplied before the engine sees them, rounds and pauses
  // set how long the test holds the line: each is bounded first.
  if (!ParamWithin("udppacketsize", packet_size, limits::kMaxCapacityPacketSize) ||
      !ParamWithin("udpinitialbandwidth", initial_down, limits::kMaxCapacityRate) ||
      !ParamWithin("udpinitialubandwidth", initial_up, limits::kMaxCapacityRate) ||
      !ParamWithin("udpmaxbandwidth", max_rate_down, limits::kMaxCapacityRate) ||
      !ParamWithin("udpmaxubandwidth", max_rate_up, limits::kMaxCapacityRate) ||
      !ParamWithin("confirmations", confirmations, limits::kMaxCapacityRounds) ||
      !ParamWithin("significantloss", significant, 100) || !ParamWithin("noloss", none, 100) ||
      !ParamWithin("losswait", delay_after_loss, limits::kMaxCapacityLossWaitMs)) {
    return kErrInvalidParameter;
  }
  initial_kbps_down = initial_down * 8;
  initial_kbps_up = initial_up * 8;
  significant_loss = significant * 100;
  no_loss = none == 0 ? 10 : none * 100;

  state_.store(1);
  int rc = engine_->Create(kCapacityDownstream, TestTo, packet_size, initial_kbps_down, &down_);
  if (rc == 0) rc = engine_->Create(kCapacityUpstream, TestTo, packet_size, initial_kbps_up, &up_);
  if (rc != 0) return rc;
  CapacityDirectionSettings s;
  s.confirmations = confirmations;
  s.delay_after_loss_ms = delay_after_loss;
  s.significant_loss = significant_loss;
  s.no_loss = no_loss;
  s.max_rate = max_rate_down;
  down_->Configure(s);
  s.max_rate = max_rate_up;
  up_->Configure(s);
  return 0;
}

int CCapacityTest::StartTest() {
  const int rc = run_.Start(&state_, [this] { Run(); });
  if (rc != 0) SetLastTestError(rc);
  return rc;
}

int CCapacityTest::GetProgress() {
  int percent = 0;
  CapacityDirectionEngine* e = current_.load();
  // Before a direction runs, or when its progress cannot be read, the page
  // sees no progress rather than a negative percentage.
  if (e == nullptr || e->Progress(&percent) != 0) return 0;
  return percent;
}

int CCapacityTest::GetState() {
  run_.Polled();
  return state_.load();
}

int CCapacityTest::GetCurrentRate() {
  int kbps = -1;
  CapacityDirectionEngine* e = current_.load();
  if (e == nullptr || e->CurrentSpeed(&kbps) != 0) return -1;
  return kbps;
}

std::string CCapacityTest::GetCycleText() {
  CapacityDirectionEngine* e = current_.load();
  int count = 0;
  if (e == nullptr || e->CycleCount(&count) != 0 || count == last_cycle_count_) return "";
  last_cycle_count_ = count;
  int attempted = 0, achieved = 0, loss = 0;
  if (count <= 0 || e->Cycle(count - 1, &attempted, &achieved, &loss) != 0) return "";
  const double b = 8.0 * packet_size;
  return "&tc=" + std::to_string(count) + "&tbw=" + std::to_string(attempted) +
         "&abw=" + std::to_string(achieved) + "&ls=" + Fixed(loss / 100.0, 2) +
         "&tpktps=" + Fixed(attempted / b, 0) + "&apktps=" + Fixed(achieved / b, 0);
}

std::string CCapacityTest::GetDirectionLetter() {
  const char c = letter_.load();
  return c == '\0' ? std::string() : std::string(1, c);
}

std::string CCapacityTest::GetProgressDetail() {
  return "cbw=" + std::to_string(GetCurrentRate()) + GetCycleText() + "&d=" + GetDirectionLetter();
}

void CCapacityTest::Run() {
  run_.WaitForFirstPoll();
  report_id_ = 0;
  CreateCapacityReport(&report_);
  std::vector<Direction> directions;
  if (run_down)
    directions.push_back({down_.get(), kCapacityDownstream, "down", 'd', max_rate_down});
  if (run_up) directions.push_back({up_.get(), kCapacityUpstream, "up", 'u', max_rate_up});
  int last_state = kStateFailed;
  for (size_t i = 0; i < directions.size() && !run_.stopping(); ++i) {
    const Direction& d = directions[i];
    current_.store(d.engine);
    letter_.store(d.letter);
    RunDirection(d, i + 1 < directions.size());
    int state = 0;
    if (d.engine->State(&state) == 0) last_state = state;
  }
  state_.store(last_state);
}

void CCapacityTest::RunDirection(const Direction& d, bool another_follows) {
  if (d.engine->Start() == 0) {
    for (;;) {
      int state = 0;
      if (d.engine->State(&state) != 0) break;
      if (state == kStateComplete) {
        RecordResults(d);
        break;
      }
      if (state > kStateTesting || run_.stopping()) break;
      clock().SleepMs(kPollMs);
    }
  }
  if (run_.stopping()) return;
  SendToPage(page::AgentMessage(page::msg::kProgress, "100"));
  std::string message = page::AgentMessage(page::msg::kComplete, "100" + result_text_);
  if (another_follows) message += "&init=01";
  // A page that is gone gets no further direction: its result would go nowhere.
  if (owner_ && !owner_->SendToSocket(SocketId, message)) {
    base::AgentLogPrintf("Capacity test: page gone, no further direction\n");
    run_.RequestStop();
    return;
  }
  if (another_follows) SendToPage(page::AgentMessage(page::msg::kAnotherFollows));
}

void CCapacityTest::RecordResults(const Direction& d) {
  CapacityDirectionEngine* e = d.engine;
  std::string t = std::string("&dir=") + d.name;
  int kbps = -1, qos = -1;
  if (e->Results(&kbps, &qos) == 0) {
    t += "&bw=" + std::to_string(kbps) + "&qos=" + std::to_string(qos / 10);
  } else {
    t += "&bw=-1&qos=-1&pps=-1";
  }
  int size = 0;
  if (e->PacketSize(&size) != 0) size = 0;
  t += "&fps=" + std::to_string(size);
  int record_count = 0;
  const PacketRecord* records = nullptr;
  if (e->PacketRecords(&record_count, &records) != 0) {
    record_count = 0;
    records = nullptr;
  }
  const int32_t *attempted = nullptr, *achieved = nullptr, *loss = nullptr;
  int cycles = 0;
  if (e->Cycles(&attempted, &achieved, &loss, &cycles) != 0) cycles = 0;
  int pps = 0;
  if (cycles > 0 && achieved != nullptr && achieved[cycles - 1] >= 0 && size >= 1) {
    const int64_t per_second = int64_t{8} * size;
    pps = static_cast<int>((int64_t{achieved[cycles - 1]} + per_second - 1) / per_second);
  }
  t += "&pps=" + std::to_string(pps);
  result_text_ = std::move(t);
  if (report_ == nullptr) return;
  SetCapacityReportDirection(report_, d.direction, kbps, qos, pps, size, records, record_count);
  SetCapacityReportCycles(report_, d.direction, attempted, achieved, loss, cycles);
  SetCapacityReportMaxBandwidth(report_, d.direction, d.max_rate);
}

void CCapacityTest::OnTestEnd() {
  // The run thread has finished its last direction once the state left 4.
  run_.Join();
  int report_id = report_id_;
  if (report_ != nullptr) {
    if (group_id != -1) SetCapacityReportGroupId(report_, group_id);
    SetCapacityReportProxyFlag(report_, SessionFlag);
    SetCapacityReportTestSpecId(report_, test_spec_id);
    SetCapacityReportTestTo(report_, TestToText());
    if (engine_->PostReport(report_, TestToText(), TestId.c_str(), &report_id) != 0) {
      report_id = -1;
    }
    if (group_id != -1) {
      int g = -1;
      group_id = GetCapacityReportGroupId(report_, &g) == 0 ? g : -1;
    }
    DestroyCapacityReport(report_);
    report_ = nullptr;
  }
  std::string audit;
  if (GetEngineLog(&audit) != 0 || audit.empty()) audit = "error";
  SendToPage(page::AgentMessage(page::msg::kAudit, "&ad=" + audit));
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

void RegisterCapacityTest() {
  session::TestType type;
  type.kind_code = "07";
  type.creation_text = "Cap test created";
  type.create = [](const session::TestRequest& request) -> std::unique_ptr<session::CQLNTest> {
    return std::make_unique<CCapacityTest>(request);
  };
  session::RegisterTestType("capacity", std::move(type));
}

}  // namespace ombrel::measurements
