#include "engine/dhcp/dhcp_engine.h"

#include <cstdio>
#include <system_error>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/run_info.h"
#include "engine/dhcp/dhcp_handle.h"
#include "protocol/dhcp_wire.h"

namespace ombrel::engine {

namespace {

namespace wire = protocol::dhcp;

int Check(const DhcpTestHandle* h) {
  return CheckHandle(h, kMagicDhcp);
}

template <typename T>
void Put(T* out, T value) {
  if (out != nullptr) *out = std::move(value);
}

// Settings may change only while no worker reads them.
bool Running(const DhcpTestHandle* h) {
  return h->Busy.load() != 0;
}

}  // namespace

int CreateDhcpTest(DhcpTestHandle** handle, const char* option_text, const char* report_key,
                   int test_spec_id, const char* server_text, int console_echo) {
  if (handle == nullptr) return kErrInvalidParameter;
  *handle = nullptr;
  bool more = false;
  std::vector<int32_t> codes;
  try {
    codes = wire::ParseOptionCodes(option_text != nullptr ? option_text : "",
                                   wire::kMaxRequestedCodes, &more);
  } catch (const std::bad_alloc&) {
    return kErrNoResource;
  }
  // One length byte carries the request list: more codes cannot be asked for.
  if (more) return kErrInvalidParameter;
  if (console_echo >= 0) SetConsoleEcho(console_echo);
  std::unique_ptr<DhcpTestHandle> owned = MakeOrNull<DhcpTestHandle>();
  if (!owned) return kErrNoResource;
  DhcpTestHandle* h = owned.get();
  try {
    h->requested_codes = std::move(codes);
    if (option_text != nullptr) {
      const std::string_view requested = wire::RequestedOptionText(option_text);
      if (!requested.empty()) h->requested_text = std::string(requested);
    }
    h->report_key = report_key != nullptr ? report_key : GetDefaultSessionId();
  } catch (const std::bad_alloc&) {
    return kErrNoResource;
  }
  if (server_text != nullptr && server_text[0] != '\0') {
    CServerConfig* config = CreateServerConfig(server_text);
    if (config == nullptr) return kErrNoResource;
    h->server.reset(config);
  }
  h->test_spec_id = test_spec_id;
  h->run = CurrentRun();
  h->Magic.store(kMagicDhcp, std::memory_order_release);
  // From here the caller owns the handle, until DestroyDhcpTest.
  *handle = owned.release();
  return kErrNone;
}

int SetDhcpTestRetries(DhcpTestHandle* h, int retries, int wait_seconds) {
  if (int rc = Check(h)) return rc;
  if (Running(h)) return kErrTestBusy;
  if (retries > kMaxDhcpRetries || wait_seconds > kMaxDhcpWaitSeconds) return kErrInvalidParameter;
  if (retries >= 0) h->attempts = retries + 1;
  if (wait_seconds > 0) h->wait_seconds = wait_seconds;
  return kErrNone;
}

int SetDhcpInterface(DhcpTestHandle* h, const char* interface_name) {
  if (int rc = Check(h)) return rc;
  if (Running(h)) return kErrTestBusy;
  const std::string_view name = interface_name != nullptr ? interface_name : "";
  if (!name.empty() && !platform::ValidInterfaceName(name)) return kErrInvalidParameter;
  h->interface_name = std::string(name);
  return kErrNone;
}

int SetDhcpReportKey(DhcpTestHandle* h, const char* report_key) {
  if (int rc = Check(h)) return rc;
  if (Running(h)) return kErrTestBusy;
  h->report_key = report_key != nullptr ? report_key : GetDefaultSessionId();
  return kErrNone;
}

int SetDhcpTestSpecId(DhcpTestHandle* h, int value) {
  if (int rc = Check(h)) return rc;
  if (Running(h)) return kErrTestBusy;
  h->test_spec_id = value;
  return kErrNone;
}

int SetDhcpGroupId(DhcpTestHandle* h, int value) {
  if (int rc = Check(h)) return rc;
  h->group_id.store(value);
  return kErrNone;
}

int SetDhcpProxyFlag(DhcpTestHandle* h, int value) {
  if (int rc = Check(h)) return rc;
  if (Running(h)) return kErrTestBusy;
  h->proxy = value;
  return kErrNone;
}

void SetDhcpLinkOpenerForTest(DhcpTestHandle* h, DhcpLinkOpener opener) {
  if (Check(h) == kErrNone && !Running(h)) h->open_link = std::move(opener);
}

int StartDhcpTest(DhcpTestHandle* h, int wait) {
  if (int rc = Check(h)) return rc;
  // A second worker on the same record would race the first.
  if (Running(h)) return kErrTestBusy;
  JoinWorkerThread(h->worker);
  h->Terminate.store(0);
  h->LastError.store(kErrNone);
  h->HasResults.store(0);
  h->progress.store(0);
  h->offer_received = false;
  h->offered_address = 0;
  h->received_text.reset();
  h->failure_text.clear();
  PublishState(h, kStateInitialising);
  return StartHandleWorker(h, wait, [h] { DhcpTestWorker(h); });
}

int TerminateDhcpTest(DhcpTestHandle* h) {
  if (int rc = Check(h)) return rc;
  h->Terminate.store(1);
  return kErrNone;
}

int DestroyDhcpTest(DhcpTestHandle* h) {
  // The worker checks Terminate at least once a second and ends; after the
  // join nothing can touch the record.
  return DestroyHandle(h, kMagicDhcp, DestroyLog::kNone);
}

int GetDhcpTestState(DhcpTestHandle* h, int* state) {
  return GetHandleState(h, kMagicDhcp, state);
}

int WaitDhcpTestState(DhcpTestHandle* h, int seen, int timeout_ms, int* state) {
  if (int rc = Check(h)) {
    Put(state, 0);
    return rc;
  }
  Put(state, WaitStateChange(h, seen, timeout_ms));
  return kErrNone;
}

int GetDhcpTestProgress(DhcpTestHandle* h, int* percent) {
  if (int rc = Check(h)) return rc;
  Put(percent, static_cast<int>(h->progress.load()));
  return kErrNone;
}

int GetDhcpOffer(DhcpTestHandle* h, int* flag) {
  if (int rc = CheckResultGetter(h, kMagicDhcp)) return rc;
  Put(flag, h->offer_received && h->offered_address != 0 ? 1 : 0);
  return kErrNone;
}

int GetDhcpOfferedAddress(DhcpTestHandle* h, std::string* address) {
  if (int rc = CheckResultGetter(h, kMagicDhcp)) return rc;
  std::string text;
  if (h->offer_received && h->offered_address != 0) {
    const uint32_t a = h->offered_address;
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
             a & 0xFF);
    text = buffer;
  }
  Put(address, std::move(text));
  return kErrNone;
}

int GetDhcpReceivedOptions(DhcpTestHandle* h, std::string* text) {
  if (int rc = CheckResultGetter(h, kMagicDhcp)) return rc;
  if (!h->received_text) return kErrNoData;
  Put(text, *h->received_text);
  return kErrNone;
}

int GetDhcpRequestedOptions(DhcpTestHandle* h, std::string* text) {
  if (int rc = Check(h)) return rc;
  if (!h->requested_text) return kErrNoData;
  Put(text, *h->requested_text);
  return kErrNone;
}

int GetDhcpReportId(DhcpTestHandle* h, int* id) {
  if (int rc = Check(h)) return rc;
  Put(id, static_cast<int>(h->report_id.load()));
  return kErrNone;
}

int GetDhcpGroupId(DhcpTestHandle* h, int* id) {
  if (int rc = Check(h)) return rc;
  Put(id, static_cast<int>(h->group_id.load()));
  return kErrNone;
}

int GetDhcpFailureText(DhcpTestHandle* h, std::string* text) {
  if (int rc = Check(h)) return rc;
  // Written by the worker before it publishes State 8.
  const int state = LoadState(h->State);
  Put(text, state == kStateFailed ? h->failure_text : std::string());
  return kErrNone;
}

}  // namespace ombrel::engine
