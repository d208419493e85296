#include "measurements/capacity_engine_access.h"

namespace ombrel::measurements {

namespace {

class RealDirection final : public CapacityDirectionEngine {
 public:
  explicit RealDirection(engine::CapacityHandle* h) : h_(h) {}
  ~RealDirection() override { engine::DestroyCapacityTest(h_); }
  RealDirection(const RealDirection&) = delete;
  RealDirection& operator=(const RealDirection&) = delete;

  void Configure(const CapacityDirectionSettings& s) override {
    engine::SetCapacityTestOptions(h_, s.confirmations, s.delay_after_loss_ms, s.significant_loss,
                                   s.no_loss);
    engine::SetCapacityTestMaxRate(h_, s.max_rate);
  }
  int Start() override { return engine::StartCapacityTest(h_, 0); }
  int State(int* state) override { return engine::GetCapacityTestState(h_, state); }
  int Progress(int* percent) override { return engine::GetCapacityTestProgress(h_, percent); }
  int CurrentSpeed(int* kbps) override { return engine::GetCapacityTestCurrentSpeed(h_, kbps); }
  int CycleCount(int* count) override { return engine::GetCapacityTestCycleCount(h_, count); }
  int Cycle(int index, int* attempted, int* achieved, int* loss) override {
    return engine::GetCapacityTestCycle(h_, index, attempted, achieved, loss);
  }
  int Results(int* kbps, int* qos) override {
    return engine::GetCapacityTestResults(h_, kbps, qos);
  }
  int PacketSize(int* bytes) override { return engine::GetCapacityTestPacketSize(h_, bytes); }
  int PacketRecords(int* count, const engine::PacketRecord** records) override {
    return engine::GetCapacityTestPacketRecords(h_, count, records);
  }
  int Cycles(const int32_t** attempted, const int32_t** achieved, const int32_t** loss,
             int* count) override {
    return engine::GetCapacityTestCycles(h_, attempted, achieved, loss, count);
  }
  void Terminate() override { engine::TerminateCapacityTest(h_); }
  engine::CapacityHandle* handle() override { return h_; }

 private:
  engine::CapacityHandle* h_;
};

class RealEngine final : public CapacityEngineAccess {
 public:
  int Create(int direction, const std::string& server, int packet_size, int initial_kbps,
             std::unique_ptr<CapacityDirectionEngine>* out) override {
    engine::CapacityHandle* h = nullptr;
    const int rc =
        engine::CreateCapacityTest(direction, &h, server.c_str(), packet_size, initial_kbps, -1);
    if (rc != 0) return rc;
    *out = std::make_unique<RealDirection>(h);
    return 0;
  }
  int PostReport(engine::CapacityReport* report, const char* server, const char* key,
                 int* id) override {
    return engine::SendCapacityReport(report, server, key, id);
  }
};

}  // namespace

std::shared_ptr<CapacityEngineAccess> RealCapacityEngine() {
  return std::make_shared<RealEngine>();
}

}  // namespace ombrel::measurements
