#pragma once

// The browser-side firewall test: turns the page's port groups into engine
// groups, shows progress as open and blocked counts with the port being
// tested, and at the end sends the open and blocked lists and the report ids.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurements/firewall_engine_access.h"
#include "session/measurement.h"

namespace ombrel::measurements {

class CFirewallTest : public session::CQLNTest {
 public:
  explicit CFirewallTest(const session::TestRequest& request,
                         std::shared_ptr<FirewallEngineAccess> engine = RealFirewallEngine());
  ~CFirewallTest() override;

  int CreateTest(const std::string& test_id) override;
  int StartTest() override;
  int GetProgress() override;
  int GetState() override;
  void OnTestEnd() override;
  std::string GetStatusText() override;
  std::string GetProgressDetail() override { return GetStatusText(); }
  std::string GetStartText() override;

  // Parameters as read by CreateTest.
  std::string port_groups;
  int test_id = -12;
  int group_id = -1;

  // One entry per port to be tested, in test order.
  struct PortEntry {
    std::string label;  // "80 TCP"
    std::string target;
    std::string probes;
  };
  const std::vector<PortEntry>& entries() const { return entries_; }

 private:
  std::shared_ptr<FirewallEngineAccess> access_;
  std::unique_ptr<FirewallEngine> engine_;
  std::vector<PortEntry> entries_;
  int last_group_ = -1;
  int group_count_ = 0;
  std::atomic<int> state_{0};
};

// "op=<open list>&bp=<blocked list>&popen=<n>&pblock=<n>": every tested port
// as "<port>:TCP" or "<port>:UDP", ";" between them, TCP ports first and each
// protocol in port order. `result` answers as the engine's port result; the
// walk stops at its first error.
std::string BuildFirewallResultText(
    const std::function<int(int port, int protocol, int* result)>& result);

// Progress in percent: finished of total, never 100 while ports remain.
int FirewallProgress(int finished, int total);

void RegisterFirewallTest();

}  // namespace ombrel::measurements
