#pragma once

// The DHCP test handle record, shared by the API functions, the worker and
// the report. Not for callers outside the DHCP engine.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/handle.h"
#include "engine/core/server_config.h"
#include "engine/dhcp/dhcp_engine.h"
#include "engine/dhcp/dhcp_link.h"

namespace ombrel::engine {

struct DhcpTestHandle : HandleHeader {
  std::atomic<int32_t> State{kStateInitialising};
  std::atomic<int32_t> progress{0};
  std::atomic<int32_t> HasResults{0};

  // Settings (written before the worker starts).
  std::vector<int32_t> requested_codes;
  std::optional<std::string> requested_text;
  int attempts = kDefaultDhcpAttempts;
  int wait_seconds = kDefaultDhcpWaitSeconds;
  std::string interface_name;
  std::unique_ptr<CServerConfig, void (*)(CServerConfig*)> server{nullptr, FreeServerConfig};
  std::string report_key;
  int test_spec_id = 0;
  std::atomic<int32_t> group_id{0};
  int proxy = 0;
  DhcpLinkOpener open_link = OpenDefaultDhcpLink;

  // Results (written by the worker before it publishes its last state).
  bool offer_received = false;
  uint32_t offered_address = 0;  // host order
  std::optional<std::string> received_text;
  std::string failure_text;
  std::atomic<int32_t> report_id{-1};

  std::thread worker;
};

// The worker body (runs on handle->worker).
void DhcpTestWorker(DhcpTestHandle* handle);
// The exchange alone: DISCOVERs and the waits for an offer. 0, or the engine
// error of a client port that could not be set up.
int RunDhcpExchange(DhcpTestHandle* handle);
// Test support: the link the next runs of this handle open.
void SetDhcpLinkOpenerForTest(DhcpTestHandle* handle, DhcpLinkOpener opener);

}  // namespace ombrel::engine
