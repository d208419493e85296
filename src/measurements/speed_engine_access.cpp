/*
 * Adapts the engine's handle functions to the SpeedEngineAccess and SpeedDirectionEngine
 * interfaces. RealEngine::Create asks the engine for one handle per direction and wraps it in a
 * RealDirection. That wrapper owns the handle and forwards each call to the matching engine
 * function. Report posts pass through RealEngine unchanged, and RealSpeedEngine hands out a new
 * shared RealEngine on each call.
 */
#include "measurements/speed_engine_access.h"

namespace ombrel::measurements {

namespace {

class RealDirection final : public SpeedDirectionEngine {
 public:
  explicit RealDirection(engine::SpeedTestHandle* h) : h_(h) {}
  // The wrapper owns the handle and destroys it with itself, so copying is deleted to keep a
  // single owner.
  ~RealDirection() override { engine::DestroySpeedTest(h_); }
  RealDirection(const RealDirection&) = delete;
  RealDirection& operator=(const RealDirection&) = delete;

  void Configure(const SpeedDirectionSettings& s) override {
    engine::SetSpeedTestBufferSizes(h_, s.receive_buffer, s.send_buffer);
    engine::SetSpeedTestRttCounts(h_, s.rtt_before, s.rtt_after);
    engine::SetSpeedTestPercentile(h_, s.percentile, s.mbps_threshold);
    engine::SetSpeedTestTransport(h_, s.transport);
    engine::SetSpeedTestSessions(h_, s.use_session_count, s.session_count);
    engine::SetSpeedTestLatency(h_, s.latency);
  }
  int Start() override { return engine::StartSpeedTest(h_, 0); }
  int State() override {
    int state = 0;
    // When the getter fails, 0 is returned rather than a partly read state, as the header
    // promises.
    return engine::GetSpeedTestState(h_, &state) == 0 ? state : 0;
  }
  int WaitForChange(int seen, int timeout_ms) override {
    int state = 0;
    // A failed wait is reported the same way as a failed read: state 0, which RunDirection treats
    // as the end of the wait.
    return engine::WaitSpeedTestState(h_, seen, timeout_ms, &state) == 0 ? state : 0;
  }
  int Progress(int* percent) override { return engine::GetSpeedTestProgress(h_, percent); }
  int CurrentSpeed(int* kbps) override { return engine::GetSpeedTestCurrentSpeed(h_, kbps); }
  int Result(engine::SpeedResult* result) override {
    return engine::GetSpeedTestResult(h_, result);
  }
  void Terminate() override { engine::TerminateSpeedTest(h_); }
  engine::SpeedTestHandle* handle() override { return h_; }

 private:
  engine::SpeedTestHandle* h_;
};

class RealEngine final : public SpeedEngineAccess {
 public:
  int Create(int direction, const std::string& server, int test_length_ms,
             std::unique_ptr<SpeedDirectionEngine>* out) override {
    engine::SpeedTestHandle* h = nullptr;
    // The final 0 is passed to the engine unchanged. On an error, *out is left as it was and no
    // wrapper is made.
    const int rc = engine::CreateSpeedTest(direction, &h, server.c_str(), test_length_ms, 0);
    if (rc != 0) return rc;
    *out = std::make_unique<RealDirection>(h);
    return 0;
  }
  int PostReport(engine::CSpeedReport* report, const char* server, const char* sid,
                 int* id) override {
    return engine::SendQualityTestReport(report, server, sid, id);
  }
  int PostSpeedReport(engine::CSpeedReport* report, const char* server, const char* sid,
                      int* id) override {
    return engine::SendSpeedTestReport(report, server, sid, id);
  }
};

}  // namespace

std::shared_ptr<SpeedEngineAccess> RealSpeedEngine() {
  return std::make_shared<RealEngine>();
}

}  // namespace ombrel::measurements
