#pragma once

// The browser-side efficiency test: one download on the speed engine, sent to
// the page as a single result that sets the achieved rate beside the line and
// route speeds, then one report whose kind follows whether the server gave
// its TCP statistics.

#include <atomic>
#include <memory>
#include <string>

#include "engine/speed/speed_report.h"
#include "engine/speed/speed_result.h"
#include "measurements/polled_run.h"
#include "measurements/speed_engine_access.h"
#include "session/measurement.h"

namespace ombrel::measurements {

class CEfficiencyTest : public session::CQLNTest {
 public:
  explicit CEfficiencyTest(const session::TestRequest& request,
                           std::shared_ptr<SpeedEngineAccess> engine = RealSpeedEngine());
  ~CEfficiencyTest() override;

  int CreateTest(const std::string& test_id) override;
  int StartTest() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestEnd() override;
  int GetCurrentRate() override;
  std::string GetProgressDetail() override;

  // Parameters as read by CreateTest. Up type, RTT after upload, display
  // speed and upload sessions only appear in the audit.
  int test_length = 8000;
  int receive_buffer = 65535;
  int send_buffer = 65535;
  std::string up_type = "socket";
  std::string down_type = "socket";
  int rtt_before = 3;
  int rtt_after_download = 2;
  int rtt_after_upload = 3;
  std::string display_speed = "app";
  int download_sessions = 2;
  int upload_sessions = 1;
  int test_id = -2;
  int group_id = -1;
  std::string final_report = "no";

  // The real engine's handle (tests; null with a stand-in engine).
  engine::SpeedTestHandle* download_handle() const {
    return download_ ? download_->handle() : nullptr;
  }

 private:
  void Run();
  std::string BuildResultText(const engine::SpeedResult* result) const;
  void RecordFigures(const engine::SpeedResult& result);

  std::shared_ptr<SpeedEngineAccess> engine_;
  std::unique_ptr<SpeedDirectionEngine> download_;
  engine::CSpeedReport* report_ = nullptr;
  std::atomic<int> state_{1};
  // Written by the run thread before the state leaves 4; read by OnTestEnd
  // after it has joined that thread.
  bool metrics_seen_ = false;
  int sessions_used_ = 0;
  int transport_used_ = -1;  // 0 socket, 1 HTTP, -1 unknown
  PolledRun run_;
};

// "&auc=": how many times the line speed exceeds the achieved rate, "error"
// when either is missing or the achieved rate is 0.
std::string LineToAchievedText(int line_kbps, int achieved_kbps);

void RegisterEfficiencyTest();

}  // namespace ombrel::measurements
