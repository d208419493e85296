#pragma once

// The browser-side TCP speed test: reads the page's parameters, runs a
// download and an upload handle one after the other on its own thread, sends
// one result message per direction, records the figures in the report and,
// at the end, posts the report and tells the page its id.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/speed/speed_engine.h"
#include "engine/speed/speed_report.h"
#include "measurements/polled_run.h"
#include "measurements/speed_engine_access.h"
#include "session/measurement.h"

namespace ombrel::measurements {

class CSpeedTest : public session::CQLNTest {
 public:
  explicit CSpeedTest(const session::TestRequest& request,
                      std::shared_ptr<SpeedEngineAccess> engine = RealSpeedEngine());
  ~CSpeedTest() override;

  int CreateTest(const std::string& test_id) override;
  int StartTest() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestEnd() override;
  int GetCurrentRate() override;
  std::string GetDirectionLetter() override;
  std::string GetProgressDetail() override;

  // Parameters as read by CreateTest.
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
  int upload_sessions = 2;
  int test_id = -2;
  int group_id = -1;
  int report_best_result = 2;
  int download_mbps_threshold = 0;
  int upload_mbps_threshold = 0;
  int download_percentile = 0;
  int upload_percentile = 0;
  bool do_download = true;
  bool do_upload = true;
  // Round trips under load, unless the page says "latency=no".
  bool latency = true;

  // The real engine's handles (tests; null with a stand-in engine).
  engine::SpeedTestHandle* download_handle() const {
    return download_ ? download_->handle() : nullptr;
  }
  engine::SpeedTestHandle* upload_handle() const { return upload_ ? upload_->handle() : nullptr; }

 private:
  struct Direction {
    SpeedDirectionEngine* engine = nullptr;
    char letter = 'd';
    bool upload = false;
  };

  void Run();
  void RunDirection(const Direction& d, bool another_follows);
  // The result text of a completed direction; result is null when the engine
  // could not give it.
  std::string BuildResultText(const Direction& d, const engine::SpeedResult* result);
  void RecordFigures(const Direction& d, const engine::SpeedResult& result, bool counters_sent);
  void ConfigureDirection(SpeedDirectionEngine* e, bool upload);

  std::shared_ptr<SpeedEngineAccess> engine_;
  std::unique_ptr<SpeedDirectionEngine> download_;
  std::unique_ptr<SpeedDirectionEngine> upload_;
  std::atomic<SpeedDirectionEngine*> current_{nullptr};
  engine::CSpeedReport* report_ = nullptr;
  std::atomic<int> state_{1};
  std::atomic<char> letter_{'\0'};
  std::string result_text_;
  std::vector<int> route_speeds_;
  std::vector<int> rtt_samples_;
  bool have_rtt_ = false;
  int rtt_minimum_ = 0;
  int rtt_maximum_ = 0;
  int last_rtt_mean_ = -1;
  int download_used_ = 0;
  int upload_used_ = 0;
  PolledRun run_;
};

// The "&sa=", "&sas=" and "&ha=" items of a result: the DataTimes grouped into
// speed buckets by their integer bit rate (engine/speed/analysis.h).
std::string SpeedBucketText(const engine::SpeedBucketSummary& summary);
std::string SpeedBucketText(std::span<const engine::DataTime> times);

// The round-trip items of a result (protocol/latency_wire.h, result_key),
// which follow every other item.
std::string LatencyResultText(const engine::LatencyFigures& figures);

// Registers every test object of this folder with the session's factory.
void RegisterSpeedTest();

}  // namespace ombrel::measurements
