#pragma once

// How the capacity test object reaches the capacity engine: one object per
// direction's engine test, and the report post. The real engine sits behind
// it in production; unit tests put a scripted engine in its place.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/capacity/capacity_engine.h"

namespace ombrel::measurements {

struct CapacityDirectionSettings {
  int confirmations = 0;
  int delay_after_loss_ms = 0;
  int significant_loss = 0;  // 1/100 %
  int no_loss = 0;           // 1/100 %
  int max_rate = 0;          // kilobytes/s, 0: none
};

// One direction's engine test. Calls answer as the engine's handle calls do.
class CapacityDirectionEngine {
 public:
  virtual ~CapacityDirectionEngine() = default;
  virtual void Configure(const CapacityDirectionSettings& settings) = 0;
  virtual int Start() = 0;
  virtual int State(int* state) = 0;
  virtual int Progress(int* percent) = 0;
  virtual int CurrentSpeed(int* kbps) = 0;
  virtual int CycleCount(int* count) = 0;
  virtual int Cycle(int index, int* attempted_bps, int* achieved_bps, int* loss) = 0;
  virtual int Results(int* kbps, int* qos) = 0;
  virtual int PacketSize(int* bytes) = 0;
  virtual int PacketRecords(int* count, const engine::PacketRecord** records) = 0;
  virtual int Cycles(const int32_t** attempted_bps, const int32_t** achieved_bps,
                     const int32_t** loss, int* count) = 0;
  // Asks the engine to stop, without waiting.
  virtual void Terminate() = 0;
  // The real engine's handle (null for a stand-in).
  virtual engine::CapacityHandle* handle() { return nullptr; }
};

class CapacityEngineAccess {
 public:
  virtual ~CapacityEngineAccess() = default;
  // 0 and *out, or the engine's creation error.
  virtual int Create(int direction, const std::string& server, int packet_size, int initial_kbps,
                     std::unique_ptr<CapacityDirectionEngine>* out) = 0;
  // Posts the report; *id is the report id, -1 when the post failed.
  virtual int PostReport(engine::CapacityReport* report, const char* server, const char* key,
                         int* id) = 0;
};

// The real capacity engine.
std::shared_ptr<CapacityEngineAccess> RealCapacityEngine();

}  // namespace ombrel::measurements
