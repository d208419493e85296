#pragma once

// How the speed test object reaches the speed engine: one object per
// direction's engine test, and the report post. The real engine sits behind
// it in production; unit tests put a scripted engine in its place.

#include <memory>
#include <string>

#include "engine/core/handle.h"
#include "engine/speed/speed_engine.h"
#include "engine/speed/speed_report.h"

namespace ombrel::measurements {

struct SpeedDirectionSettings {
  int receive_buffer = 0;
  int send_buffer = 0;
  int rtt_before = 0;
  int rtt_after = 0;
  int percentile = 0;
  int mbps_threshold = 0;
  int transport = engine::kTransportSocket;
  int use_session_count = 0;
  int session_count = 0;
  int latency = 0;
};

// One direction's engine test. Calls answer as the engine's handle calls do.
class SpeedDirectionEngine {
 public:
  virtual ~SpeedDirectionEngine() = default;
  virtual void Configure(const SpeedDirectionSettings& settings) = 0;
  virtual int Start() = 0;
  // The engine state; 0 when it cannot be read.
  virtual int State() = 0;
  // Waits until the state differs from seen, at most timeout_ms; then State().
  virtual int WaitForChange(int seen, int timeout_ms) = 0;
  virtual int Progress(int* percent) = 0;
  virtual int CurrentSpeed(int* kbps) = 0;
  // The run's whole result (0), or the result-getter rule's error.
  virtual int Result(engine::SpeedResult* result) = 0;
  // Asks the engine to stop, without waiting.
  virtual void Terminate() = 0;
  // The real engine's handle (null for a stand-in).
  virtual engine::SpeedTestHandle* handle() { return nullptr; }
};

class SpeedEngineAccess {
 public:
  virtual ~SpeedEngineAccess() = default;
  // 0 and *out, or the engine's creation error.
  virtual int Create(int direction, const std::string& server, int test_length_ms,
                     std::unique_ptr<SpeedDirectionEngine>* out) = 0;
  // Posts the speed report; *id is the report id, -1 when the post failed.
  virtual int PostReport(engine::CSpeedReport* report, const char* server, const char* sid,
                         int* id) = 0;
  // Posts the same record as the plain "speed" report, for a run without the
  // server's TCP statistics. A stand-in that does not offer it posts nothing.
  virtual int PostSpeedReport(engine::CSpeedReport* /*report*/, const char* /*server*/,
                              const char* /*sid*/, int* id) {
    *id = -1;
    return engine::kErrNoData;
  }
};

// The real speed engine.
std::shared_ptr<SpeedEngineAccess> RealSpeedEngine();

}  // namespace ombrel::measurements
