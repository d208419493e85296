#pragma once

// The speed test handle record and its sessions, shared by the API functions
// and the worker. Not for callers outside the speed engine.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_socket.h"
#include "engine/core/handle.h"
#include "engine/core/server_config.h"
#include "engine/speed/analysis.h"
#include "engine/speed/latency_figures.h"
#include "engine/speed/speed_engine.h"
#include "protocol/speed_wire.h"

namespace ombrel::engine {

// The speed engine speaks the speed wire format throughout.
namespace speed {
using namespace protocol::speed;
}

// A series of timed TCP connects.
struct RttSet {
  std::vector<int32_t> samples;  // ms, -1 for a failed connect
  int minimum = -1;
  int average = -1;
  int maximum = -1;
  int route_speed = 0;  // Kbps
};

struct SpeedSession {
  SpeedTestHandle* handle = nullptr;
  int index = 0;
  EngineSocketPtr connection;
  int64_t session_bytes = 0;
  // Every byte that crossed the connection, warm-up included: all that the
  // server's upload report can account for.
  int64_t bytes_moved = 0;
  // Bytes the server's upload report has accounted for so far.
  uint64_t bytes_reported = 0;
  bool http = false;
  speed::AcmMetrics metrics;
  std::string upload_id;
  // HTTP upload report progress.
  uint32_t report_samples = 0;
  uint32_t samples_received = 0;
  // 0 when the session ended well, else the engine error it ended with.
  int error = 0;
  // This session's own thread (sessions after the first).
  std::atomic<int32_t> busy{0};
  std::thread thread;
};

struct SpeedTestHandle : HandleHeader {
  std::unique_ptr<CServerConfig, void (*)(CServerConfig*)> server{nullptr, FreeServerConfig};
  platform::SockAddr socket_address;
  std::vector<std::unique_ptr<SpeedSession>> sessions;
  std::atomic<int32_t> pretest_running{0};
  uint16_t download_port = 0;
  uint16_t upload_port = 0;
  uint64_t transfer_limit = 102'000'000;
  uint32_t acm_version = 0;

  std::atomic<int32_t> State{kStateInitialising};
  int direction = kSpeedDownload;
  int test_length = kDefaultSpeedTestLengthMs;                 // as configured
  std::atomic<int32_t> run_length{kDefaultSpeedTestLengthMs};  // this run's window
  int receive_buffer = 0;
  int send_buffer = 0;
  int rtt_before = 5;
  int rtt_after = 0;
  int use_session_count = 0;
  int session_count = 1;
  int transport = kTransportSocket;
  // Round trips to the server's latency endpoint before and during the
  // transfer.
  int latency = 0;
  std::atomic<int32_t> ticket_delay{0};
  std::atomic<int64_t> ticket_start{0};

  // Results.
  int achieved_kbps = 0;
  int line_speed = -1;
  int route_speed = -1;
  int max_pause = -1;
  int average_pause = -1;
  int qos = -1;
  std::atomic<int32_t> http_in_use{0};
  std::atomic<int32_t> HasResults{0};
  std::atomic<int32_t> data_span{0};
  std::atomic<int32_t> current_kbps{-1};
  std::atomic<int64_t> total_bytes{0};
  std::atomic<int64_t> window_bytes{0};
  std::atomic<int64_t> first_data_tick{0};
  std::atomic<int64_t> last_data_tick{0};
  std::atomic<int32_t> stopped{0};
  int percentile_asked = 0;
  int mbps_threshold = 0;
  PercentileResult percentiles;
  std::optional<RttSet> rtt_before_set;
  std::optional<RttSet> rtt_after_set;
  std::optional<RttSet> rtt_combined;
  std::vector<DataTime> data_times;
  // Bytes per millisecond of the run, added to by every session at once.
  std::unique_ptr<std::atomic<uint32_t>[]> per_ms;
  size_t per_ms_length = 0;
  speed::AcmMetrics merged;
  int sessions_used = 0;
  // The idle and loaded round trips; none when not measured.
  std::optional<LatencyFigures> latency_figures;
  // Filled from the fields above when a run completes, before State 7.
  SpeedResult result;

  // The worker thread of the current or last run.
  std::thread worker;
};

// The worker body (runs on handle->worker).
void SpeedTestWorker(SpeedTestHandle* handle);

// Internal pieces, exposed for the unit tests.
std::optional<RttSet> CombineRttSets(const std::optional<RttSet>& before,
                                     const std::optional<RttSet>& after);
speed::AcmMetrics MergeSessionMetrics(const std::vector<const speed::AcmMetrics*>& sessions);
// Adds the server's upload samples to the per-ms array, ignoring those outside
// it. Returns the number ignored.
int AddUploadSamples(SpeedTestHandle* handle, const speed::UploadSample* samples, size_t count);
// The samples of a server's upload report, cut so that the session's report
// as a whole accounts for no more bytes than crossed its connection.
std::vector<speed::UploadSample> LimitToSent(SpeedSession* s, const speed::UploadSample* samples,
                                             size_t count);
// Fills handle->result from the run's figures (before State 7 is published).
void FillSpeedResult(SpeedTestHandle* handle);
// Resets the results of a run to their initial values.
void ResetSpeedResults(SpeedTestHandle* handle);
// The array and counters a run's sessions share.
void AllocateSpeedSessions(SpeedTestHandle* handle, int count);

}  // namespace ombrel::engine
