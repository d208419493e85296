#include "measurements/dhcp_engine_access.h"

#include "engine/dhcp/dhcp_engine.h"

namespace ombrel::measurements {

namespace {

class RealHandle final : public DhcpEngineHandle {
 public:
  explicit RealHandle(engine::DhcpTestHandle* h) : h_(h) {}
  ~RealHandle() override { engine::DestroyDhcpTest(h_); }
  RealHandle(const RealHandle&) = delete;
  RealHandle& operator=(const RealHandle&) = delete;

  int Start() override { return engine::StartDhcpTest(h_, 0); }
  int State() override {
    int state = 0;
    return engine::GetDhcpTestState(h_, &state) == 0 ? state : 0;
  }
  int Progress(int* percent) override { return engine::GetDhcpTestProgress(h_, percent); }
  int Offer(int* flag) override { return engine::GetDhcpOffer(h_, flag); }
  int ReceivedOptions(std::string* text) override {
    return engine::GetDhcpReceivedOptions(h_, text);
  }
  int RequestedOptions(std::string* text) override {
    return engine::GetDhcpRequestedOptions(h_, text);
  }
  int ReportId(int* id) override { return engine::GetDhcpReportId(h_, id); }
  int GroupId(int* id) override { return engine::GetDhcpGroupId(h_, id); }
  std::string FailureText() override {
    std::string text;
    engine::GetDhcpFailureText(h_, &text);
    return text;
  }

 private:
  engine::DhcpTestHandle* h_;
};

class RealEngine final : public DhcpEngineAccess {
 public:
  int Create(const DhcpSettings& s, std::unique_ptr<DhcpEngineHandle>* out) override {
    engine::DhcpTestHandle* h = nullptr;
    int rc = engine::CreateDhcpTest(&h, s.options.c_str(), s.report_key.c_str(), s.test_spec_id,
                                    s.server.c_str(), -1);
    if (rc != 0) return rc;
    *out = std::make_unique<RealHandle>(h);
    engine::SetDhcpReportKey(h, s.report_key.c_str());
    rc = engine::SetDhcpTestRetries(h, s.retries, s.wait_seconds);
    if (rc == 0) rc = engine::SetDhcpInterface(h, s.interface_name.c_str());
    if (s.group_id != -1) engine::SetDhcpGroupId(h, s.group_id);
    engine::SetDhcpTestSpecId(h, s.test_spec_id);
    engine::SetDhcpProxyFlag(h, s.proxy);
    return rc;
  }
};

}  // namespace

std::shared_ptr<DhcpEngineAccess> RealDhcpEngine() {
  return std::make_shared<RealEngine>();
}

}  // namespace ombrel::measurements
