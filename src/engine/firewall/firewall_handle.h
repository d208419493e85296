#pragma once

// The firewall handle record, shared by the API functions, the worker and the
// report. Not for callers outside the firewall engine.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/handle.h"
#include "engine/core/server_config.h"
#include "engine/firewall/firewall_engine.h"

namespace ombrel::engine {

struct FirewallPortGroup {
  int first_port = 0;
  int last_port = 0;
  int probes = 1;
  int protocol = kFirewallTcp;
  std::string target;  // empty: the test server
  std::string payload;
  std::string expected_reply;  // empty: any answer counts
  int timeout_ms = kDefaultFirewallTimeoutMs;
  bool timeout_check = false;
  uint32_t token = 0;
  // One slot per probe, port after port: answer time in ms, -1 for none.
  std::vector<int32_t> times;
  int open = 0;
  int blocked = 0;
  std::string blocked_list;
  int report_id = 0;

  bool udp() const { return protocol != kFirewallTcp; }
  int port_count() const { return last_port - first_port + 1; }
  // The probe slots of one port of the group.
  int32_t* slots(int port) {
    return times.data() + static_cast<size_t>(port - first_port) * probes;
  }
  const int32_t* slots(int port) const {
    return times.data() + static_cast<size_t>(port - first_port) * probes;
  }
};

struct FirewallTestHandle : HandleHeader {
  std::atomic<int32_t> State{kStateInitialising};
  std::atomic<int32_t> HasResults{0};
  std::vector<std::unique_ptr<FirewallPortGroup>> groups;
  int64_t probes_planned = 0;
  FirewallPortGroup* current = nullptr;
  int64_t start_time = 0;
  std::atomic<int32_t> probes_sent{0};
  std::atomic<int32_t> open_ports{0};
  std::atomic<int32_t> blocked_ports{0};
  std::unique_ptr<CServerConfig, void (*)(CServerConfig*)> server{nullptr, FreeServerConfig};
  std::unique_ptr<CServerConfig, void (*)(CServerConfig*)> report_server{nullptr, FreeServerConfig};
  uint32_t server_address = 0;  // host order
  std::string server_address_text;
  std::string report_key;
  int test_spec_id = 0;
  std::atomic<int32_t> group_id{0};
  int proxy = 0;
  std::thread worker;
};

void FirewallTestWorker(FirewallTestHandle* handle);

// The group's blocked ports as "first[:last]," runs, at most 100 runs and
// ports outside 1..65535 never listed.
std::string BuildBlockedPortList(const FirewallPortGroup& group);

// The body of a group's report, and its posting (the id lands in the group).
std::string FirewallReportBodyText(FirewallTestHandle* handle, const FirewallPortGroup& group,
                                   bool failed);
void PostFirewallGroupReport(FirewallTestHandle* handle, FirewallPortGroup* group);

}  // namespace ombrel::engine
