#include "measurements/firewall_engine_access.h"

#include "engine/firewall/firewall_engine.h"

namespace ombrel::measurements {

namespace {

using Call = protocol::firewall::PortGroupSpec::Call;

class RealFirewall final : public FirewallEngine {
 public:
  explicit RealFirewall(engine::FirewallTestHandle* h) : h_(h) {}
  ~RealFirewall() override { engine::DestroyFirewallTest(h_); }
  RealFirewall(const RealFirewall&) = delete;
  RealFirewall& operator=(const RealFirewall&) = delete;

  int AddGroup(const protocol::firewall::PortGroupSpec& s) override {
    const int protocol = s.tcp ? engine::kFirewallTcp : engine::kFirewallUdp;
    switch (s.call) {
      case Call::kFull:
        return engine::AddFirewallPortGroupFull(
            h_, protocol, s.first_port, s.last_port, s.probes, s.timeout_ms,
            s.timeout_check ? 1 : 0, s.target.c_str(), s.payload.c_str(), s.expected_reply.c_str());
      case Call::kTimeout:
        // The target goes with TCP groups, the check with UDP ones.
        return engine::AddFirewallPortGroupEx(h_, protocol, s.first_port, s.last_port, s.probes,
                                              s.timeout_ms, s.tcp ? 0 : (s.timeout_check ? 1 : 0),
                                              s.tcp ? s.target.c_str() : nullptr);
      case Call::kPlain:
        break;
    }
    return engine::AddFirewallPortGroup(h_, protocol, s.first_port, s.last_port, s.probes);
  }
  int SetReportKey(const std::string& key) override {
    return engine::SetFirewallReportKey(h_, key.c_str());
  }
  int SetTestSpecId(int id) override { return engine::SetFirewallTestSpecId(h_, id); }
  int SetProxyFlag(int flag) override { return engine::SetFirewallProxyFlag(h_, flag); }
  int SetGroupId(int id) override { return engine::SetFirewallGroupId(h_, id); }
  int Start() override { return engine::StartFirewallTest(h_, 0); }
  int State() override {
    int state = 0;
    return engine::GetFirewallTestState(h_, &state) == 0 ? state : 0;
  }
  int OpenCount(int* count) override { return engine::GetFirewallOpenCount(h_, count); }
  int BlockedCount(int* count) override { return engine::GetFirewallBlockedCount(h_, count); }
  int PortResult(int port, int protocol, int* result) override {
    return engine::GetFirewallPortResult(h_, port, protocol, result);
  }
  int GroupReportId(int index, int* id) override {
    return engine::GetFirewallGroupReportId(h_, index, id);
  }
  int GroupId(int* id) override { return engine::GetFirewallGroupId(h_, id); }

 private:
  engine::FirewallTestHandle* h_;
};

class RealEngine final : public FirewallEngineAccess {
 public:
  int Create(const std::string& server, const std::string& report_server,
             std::unique_ptr<FirewallEngine>* out) override {
    engine::FirewallTestHandle* h = nullptr;
    const int rc = engine::CreateFirewallTest(&h, server.c_str(), report_server.c_str(), -1);
    if (rc != 0) return rc;
    *out = std::make_unique<RealFirewall>(h);
    return 0;
  }
};

}  // namespace

std::shared_ptr<FirewallEngineAccess> RealFirewallEngine() {
  return std::make_shared<RealEngine>();
}

}  // namespace ombrel::measurements
