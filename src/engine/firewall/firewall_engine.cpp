#include "engine/firewall/firewall_engine.h"

#include <algorithm>
#include <system_error>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/run_info.h"
#include "engine/firewall/firewall_handle.h"

namespace ombrel::engine {

namespace {

int Check(const FirewallTestHandle* h) {
  return CheckHandle(h, kMagicFirewall);
}

template <typename T>
void Put(T* out, T value) {
  if (out != nullptr) *out = value;
}

std::string Text(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

// Groups change only before the worker starts; the worker reads them freely.
bool Started(const FirewallTestHandle* h) {
  return h->Busy.load() != 0 || h->worker.joinable() || LoadState(h->State) != kStateInitialising;
}

}  // namespace

int CreateFirewallTest(FirewallTestHandle** handle, const char* server, const char* report_server,
                       int console_echo) {
  if (handle == nullptr) return kErrInvalidParameter;
  *handle = nullptr;
  if (console_echo >= 0) SetConsoleEcho(console_echo);
  std::unique_ptr<FirewallTestHandle> owned = MakeOrNull<FirewallTestHandle>();
  if (!owned) return kErrNoResource;
  FirewallTestHandle* h = owned.get();
  h->server.reset(CreateServerConfig(server != nullptr ? server : ""));
  if (!h->server) return kErrNoResource;
  if (report_server != nullptr) {
    h->report_server.reset(CreateServerConfig(report_server));
    if (!h->report_server) return kErrNoResource;
  }
  h->report_key = GetDefaultSessionId();
  h->run = CurrentRun();
  h->Magic.store(kMagicFirewall, std::memory_order_release);
  // From here the caller owns the handle, until DestroyFirewallTest.
  *handle = owned.release();
  return kErrNone;
}

int AddFirewallPortGroupFull(FirewallTestHandle* h, int protocol, int first_port, int last_port,
                             int probes_per_port, int timeout_ms, int timeout_check,
                             const char* target_host, const char* payload,
                             const char* expected_reply) {
  if (int rc = Check(h)) return rc;
  if (Started(h)) return kErrTestBusy;
  if (probes_per_port < 1 || probes_per_port > kMaxFirewallProbesPerPort ||
      timeout_ms > kMaxFirewallTimeoutMs ||
      h->groups.size() >= static_cast<size_t>(kMaxFirewallGroups)) {
    return kErrInvalidParameter;
  }
  for (const char* text : {target_host, payload, expected_reply}) {
    if (text != nullptr && std::char_traits<char>::length(text) > kMaxFirewallTextLength) {
      return kErrInvalidParameter;
    }
  }
  if (last_port == 0) last_port = first_port;
  if (last_port < first_port) std::swap(first_port, last_port);
  // Ports beyond 0..65535 would make a range no caller can mean.
  if (first_port < 0 || last_port > 65535) return kErrInvalidParameter;
  const int64_t slots = int64_t{last_port - first_port + 1} * probes_per_port;
  if (h->probes_planned + slots > kMaxFirewallProbeSlots) return kErrInvalidParameter;

  std::unique_ptr<FirewallPortGroup> g = MakeOrNull<FirewallPortGroup>();
  if (!g) return kErrNoResource;
  try {
    g->first_port = first_port;
    g->last_port = last_port;
    g->probes = probes_per_port;
    g->protocol = protocol == kFirewallTcp ? kFirewallTcp : kFirewallUdp;
    g->target = Text(target_host);
    g->payload = Text(payload);
    if (g->payload.empty()) g->payload = "test";
    g->expected_reply = Text(expected_reply);
    g->timeout_ms = timeout_ms <= 0 ? kDefaultFirewallTimeoutMs : timeout_ms;
    g->timeout_check = timeout_check != 0;
    h->groups.push_back(std::move(g));
  } catch (const std::bad_alloc&) {
    return kErrNoResource;
  }
  h->probes_planned += slots;
  return kErrNone;
}

int AddFirewallPortGroupEx(FirewallTestHandle* h, int protocol, int first_port, int last_port,
                           int probes_per_port, int timeout_ms, int timeout_check,
                           const char* target_host) {
  return AddFirewallPortGroupFull(h, protocol, first_port, last_port, probes_per_port, timeout_ms,
                                  timeout_check, target_host, nullptr, nullptr);
}

int AddFirewallPortGroup(FirewallTestHandle* h, int protocol, int first_port, int last_port,
                         int probes_per_port) {
  return AddFirewallPortGroupFull(h, protocol, first_port, last_port, probes_per_port,
                                  kDefaultFirewallTimeoutMs, 0, nullptr, nullptr, nullptr);
}

int SetFirewallReportKey(FirewallTestHandle* h, const char* key) {
  if (int rc = Check(h)) return rc;
  if (Started(h)) return kErrTestBusy;
  h->report_key =
      key != nullptr ? std::string(key).substr(0, kMaxFirewallTextLength) : GetDefaultSessionId();
  return kErrNone;
}

int SetFirewallTestSpecId(FirewallTestHandle* h, int id) {
  if (int rc = Check(h)) return rc;
  if (Started(h)) return kErrTestBusy;
  h->test_spec_id = id;
  return kErrNone;
}

int SetFirewallGroupId(FirewallTestHandle* h, int id) {
  if (int rc = Check(h)) return rc;
  if (Started(h)) return kErrTestBusy;
  h->group_id.store(id);
  return kErrNone;
}

int SetFirewallProxyFlag(FirewallTestHandle* h, int flag) {
  if (int rc = Check(h)) return rc;
  if (Started(h)) return kErrTestBusy;
  h->proxy = flag;
  return kErrNone;
}

int StartFirewallTest(FirewallTestHandle* h, int wait) {
  if (int rc = Check(h)) return rc;
  // Each handle runs once.
  if (Started(h)) return kErrTestBusy;
  h->Terminate.store(0);
  h->start_time = EngineClock().NowMs();
  h->LastError.store(kErrNone);
  return StartHandleWorker(h, wait, [h] { FirewallTestWorker(h); });
}

int DestroyFirewallTest(FirewallTestHandle* h) {
  return DestroyHandle(h, kMagicFirewall, DestroyLog::kAlways);
}

int GetFirewallTestState(FirewallTestHandle* h, int* state) {
  return GetHandleState(h, kMagicFirewall, state);
}

int GetFirewallOpenCount(FirewallTestHandle* h, int* count) {
  if (int rc = Check(h)) return rc;
  if (LoadState(h->State) == kStateFailed) return h->LastError.load();
  Put(count, static_cast<int>(h->open_ports.load()));
  return kErrNone;
}

int GetFirewallBlockedCount(FirewallTestHandle* h, int* count) {
  if (int rc = Check(h)) return rc;
  if (LoadState(h->State) == kStateFailed) return h->LastError.load();
  Put(count, static_cast<int>(h->blocked_ports.load()));
  return kErrNone;
}

int GetFirewallPortResult(FirewallTestHandle* h, int port, int protocol, int* result) {
  if (int rc = CheckResultGetter(h, kMagicFirewall)) return rc;
  const int wanted = protocol == kFirewallTcp ? kFirewallTcp : kFirewallUdp;
  int answer = -1;
  // Ports the worker skipped were never tested.
  if (port >= 1 && port <= 65535) {
    for (const auto& g : h->groups) {
      if (g->protocol != wanted || port < g->first_port || port > g->last_port) continue;
      const int32_t* s = g->slots(port);
      const bool answered = std::any_of(s, s + g->probes, [](int32_t t) { return t >= 0; });
      if (answered) {
        answer = 1;
        break;
      }
      answer = 0;
    }
  }
  Put(result, answer);
  return kErrNone;
}

int GetFirewallGroupReportId(FirewallTestHandle* h, int index, int* id) {
  if (int rc = Check(h)) return rc;
  if (index < 0 || static_cast<size_t>(index) >= h->groups.size()) return kErrInvalidParameter;
  const int state = LoadState(h->State);
  // Report ids are written by the worker; they are whole once it has ended.
  if (state < kStateComplete) return kErrTestBusy;
  Put(id, h->groups[static_cast<size_t>(index)]->report_id);
  return kErrNone;
}

int GetFirewallGroupId(FirewallTestHandle* h, int* id) {
  if (int rc = Check(h)) return rc;
  Put(id, static_cast<int>(h->group_id.load()));
  return kErrNone;
}

}  // namespace ombrel::engine
