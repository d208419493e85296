/*
 * Adapts the engine's flat VoIP handle functions to the VoipEngine interface that the VoIP test
 * object uses. RealAccess::Create calls CreateVoipTest and wraps the new handle in a RealEngine,
 * which owns the handle and destroys it when it is destroyed. Each per-direction getter picks the
 * up or down engine function from its bool and returns that function's code unchanged.
 * RealVoipEngine hands out the factory.
 */
#include "measurements/voip_engine_access.h"

#include "engine/core/handle.h"
#include "engine/voip/voip_engine.h"

namespace ombrel::measurements {

namespace {

using namespace engine;

class RealEngine final : public VoipEngine {
 public:
  explicit RealEngine(VoipTestHandle* h) : h_(h) {}
  // RealEngine owns the handle, so destroying the engine object is what releases the engine test.
  ~RealEngine() override { DestroyVoipTest(h_); }

  // The bool options are passed as 1 or 0. The group id is sent only when it is not -1, and STUN
  // is set only when enabled, so those engine defaults stay otherwise.
  void Configure(const VoipOptions& o) override {
    SetVoipRttTests(h_, o.rtt_tests);
    SetVoipJitterMode(h_, o.rfc_jitter ? 1 : 0);
    SetVoipSipOptions(h_, o.sip_udp ? 1 : 0, o.alg ? 1 : 0);
    SetVoipCSeqBase(h_, o.cseq_base);
    SetVoipProxyFlag(h_, o.proxy);
    if (o.group_id != -1) SetVoipGroupId(h_, o.group_id);
    if (o.stun) SetVoipStun(h_, 1, o.stun_host.c_str(), o.stun_port);
  }
  int Start() override { return StartVoipTest(h_, 0); }
  // s starts at 0, the value the interface promises when the state cannot be read, and the call's
  // return code is not checked.
  int State() override {
    int s = 0;
    GetVoipTestState(h_, &s);
    return s;
  }
  int Progress(int* percent) override { return GetVoipTestProgress(h_, percent); }
  int PacketsPerTest(int* packets) override { return GetVoipPacketsPerTest(h_, packets); }
  int Jitter(bool up, int* average, int* maximum) override {
    return up ? GetVoipUpJitter(h_, average, maximum) : GetVoipDownJitter(h_, average, maximum);
  }
  int Packets(bool up, int* order, int* loss, int* discards) override {
    return up ? GetVoipUpPackets(h_, order, loss, discards)
              : GetVoipDownPackets(h_, order, loss, discards);
  }
  int Mos(bool up, int* mos10) override {
    return up ? GetVoipUpMos(h_, mos10) : GetVoipDownMos(h_, mos10);
  }
  int EModel(bool up, int* rfactor10, int* emos100) override {
    return up ? GetVoipUpEModel(h_, rfactor10, emos100) : GetVoipDownEModel(h_, rfactor10, emos100);
  }
  int DelayDetail(bool up, int* values, int first, int count) override {
    return up ? GetVoipUpDelayDetail(h_, values, first, count)
              : GetVoipDownDelayDetail(h_, values, first, count);
  }
  int LossDetail(bool up, int* values, int first, int count) override {
    return up ? GetVoipUpLossDetail(h_, values, first, count)
              : GetVoipDownLossDetail(h_, values, first, count);
  }
  // The samples are copied only on success and when both the caller's vector and the engine's
  // pointer are non-null, so a caller may pass null to get only the three figures. The copy holds
  // count values starting at the engine's pointer.
  int Rtt(int* minimum, int* average, int* maximum, std::vector<int32_t>* samples) override {
    const int32_t* data = nullptr;
    int count = 0;
    const int rc = GetVoipRtt(h_, minimum, average, maximum, &data, &count);
    if (rc == 0 && samples != nullptr && data != nullptr) samples->assign(data, data + count);
    return rc;
  }
  int SipResults(int* r, int* i, int* b) override { return GetVoipSipResults(h_, r, i, b); }
  int SipAlg(int* alg) override { return GetVoipSipAlg(h_, alg); }
  int StunResult(int* result) override { return GetVoipStunResult(h_, result); }
  int StunMs(int* ms) override { return GetVoipStunMs(h_, ms); }
  int StunMapped(uint32_t* address, int* port) override {
    return GetVoipStunMapped(h_, address, port);
  }
  int ReportId(int* id) override { return GetVoipReportId(h_, id); }
  int GroupId(int* id) override { return GetVoipGroupId(h_, id); }

 private:
  VoipTestHandle* h_;
};

class RealAccess final : public VoipEngineAccess {
 public:
  int Create(const VoipCreateArgs& a, std::unique_ptr<VoipEngine>* out) override {
    VoipTestHandle* h = nullptr;
    // The three SIP flags are passed as 1 or 0.
    const int rc =
        CreateVoipTest(&h, a.session_id.c_str(), a.server.c_str(), a.report_server.c_str(),
                       a.bytes_per_packet, a.seconds, a.packets_per_second, a.discard_ms, a.lines,
                       0, a.do_register ? 1 : 0, a.do_invite ? 1 : 0, a.do_bye ? 1 : 0, -1);
    // On failure, *out is left untouched and the engine's creation code is returned, so a
    // RealEngine only ever wraps a created handle.
    if (rc != 0) return rc;
    *out = std::make_unique<RealEngine>(h);
    return 0;
  }
};

}  // namespace

// Each call returns a new factory, which holds no state of its own.
std::shared_ptr<VoipEngineAccess> RealVoipEngine() {
  return std::make_shared<RealAccess>();
}

}  // namespace ombrel::measurements
