#pragma once

// The browser-side UDP capacity test: reads the page's parameters, runs a
// downstream and an upstream handle one after the other on its own thread,
// shows the page every stream of the search as it completes, sends one
// result message per direction and, at the end, posts the report of both
// directions and tells the page its id.

#include <atomic>
#include <memory>
#include <string>

#include "engine/capacity/capacity_engine.h"
#include "measurements/capacity_engine_access.h"
#include "measurements/polled_run.h"
#include "session/measurement.h"

namespace ombrel::measurements {

class CCapacityTest : public session::CQLNTest {
 public:
  explicit CCapacityTest(const session::TestRequest& request,
                         std::shared_ptr<CapacityEngineAccess> engine = RealCapacityEngine());
  ~CCapacityTest() override;

  int CreateTest(const std::string& test_id) override;
  int StartTest() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestEnd() override;
  int GetCurrentRate() override;
  std::string GetCycleText() override;
  std::string GetDirectionLetter() override;
  std::string GetProgressDetail() override;
  std::string FilterText(const std::string& text) override { return text; }

  // Parameters as read by CreateTest.
  int packet_size = 1000;
  int initial_kbps_down = 1500 * 8;
  int initial_kbps_up = 1500 * 8;
  int max_rate_down = 6000;  // kilobytes/s
  int max_rate_up = 6000;
  int confirmations = 2;
  int significant_loss = 500;  // 1/100 %
  int no_loss = 100;
  int delay_after_loss = 1000;
  int test_spec_id = -7;
  int group_id = -1;
  bool run_down = true;
  bool run_up = true;

  engine::CapacityHandle* down_handle() const { return down_ ? down_->handle() : nullptr; }
  engine::CapacityHandle* up_handle() const { return up_ ? up_->handle() : nullptr; }

 private:
  struct Direction {
    CapacityDirectionEngine* engine = nullptr;
    int direction = engine::kCapacityDownstream;
    const char* name = "down";
    char letter = 'd';
    int max_rate = 0;
  };

  void Run();
  void RunDirection(const Direction& d, bool another_follows);
  void RecordResults(const Direction& d);

  std::shared_ptr<CapacityEngineAccess> engine_;
  std::unique_ptr<CapacityDirectionEngine> down_;
  std::unique_ptr<CapacityDirectionEngine> up_;
  std::atomic<CapacityDirectionEngine*> current_{nullptr};
  engine::CapacityReport* report_ = nullptr;
  std::atomic<int> state_{1};
  std::atomic<char> letter_{'\0'};
  std::string result_text_;
  // Polls come from the base's thread only.
  int last_cycle_count_ = -1;
  int report_id_ = -1;
  PolledRun run_;
};

void RegisterCapacityTest();

}  // namespace ombrel::measurements
