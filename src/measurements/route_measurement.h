#pragma once

// The browser-side route test: reads the page's parameters, chooses the
// target and the direction (the test server traces towards this machine,
// this machine traces to the target, or both one after the other), drives
// the route engine and sends the hop table to the page while it runs and at
// the end of each run, with the audit and the report ids.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/route/route_engine.h"
#include "session/measurement.h"

namespace ombrel::measurements {

// The hop table in the progress text is rebuilt at most this often: every
// rebuild reads each hop under the trace's lock, and the base asks for the
// text every few milliseconds.
inline constexpr int64_t kRouteDetailRefreshMs = 250;

class CRouteTest : public session::CQLNTest {
 public:
  explicit CRouteTest(const session::TestRequest& request);
  ~CRouteTest() override;

  int CreateTest(const std::string& test_id) override;
  int StartTest() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestEnd() override;
  std::string GetProgressDetail() override;
  std::string FilterText(const std::string& text) override { return text; }

  // Parameters as read at the first create.
  std::string allow_trace_any = "yes";
  std::string default_address = "CLIENT";
  int pings_per_hop = 7;
  int ping_timeout_ms = 8000;
  int node_timeout_ms = 6000;
  int null_hops = 4;
  std::string bidirectional = "yes";
  std::string trace_list = "CLIENT";
  int test_id = -3;
  std::string trace_from = "CLIENT";
  int group_id = -1;

  // What was chosen from them.
  std::string target;         // cut at its first ':'
  std::string engine_target;  // "" when the server traces towards this machine
  bool has_engine_target = false;
  bool second_run = false;
  std::string report_ids;  // "|"-joined, one per run
  std::string last_audit;  // the audit of the latest run

  // The data text of the running or last handle (hop table and header).
  std::string DataText();

 private:
  bool ReadParameters();
  void Run();
  void JoinRunThread();

  engine::RouteTestHandle* handle_ = nullptr;
  bool parsed_ = false;
  bool params_ok_ = true;
  std::atomic<int> state_{1};
  std::thread run_thread_;
  // The hop table: rows made once and updated in place.
  std::vector<std::vector<std::string>> hop_table_;
  std::string seen_hops_;
  std::mutex table_mutex_;
  // The progress text as last built, and when (the base's poll thread only).
  std::string detail_;
  int64_t detail_built_ms_ = 0;
};

void RegisterRouteTest();

}  // namespace ombrel::measurements
