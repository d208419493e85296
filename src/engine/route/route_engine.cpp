#include "engine/route/route_engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/route/route_handle.h"

namespace ombrel::engine {

namespace route = protocol::route;

namespace {

int Check(const RouteTestHandle* h) {
  return CheckHandle(h, kMagicRoute);
}

// Runs fn on hop `index` under the hop lock; -15 when there is no such hop.
template <typename Fn>
int WithHop(RouteTestHandle* h, int index, Fn&& fn) {
  if (int rc = Check(h)) return rc;
  std::lock_guard lock(h->hops_mutex);
  if (index < 0 || index >= h->hops || index >= static_cast<int>(h->hop_list.size()))
    return kErrInvalidParameter;
  fn(h->hop_list[static_cast<size_t>(index)]);
  return kErrNone;
}

void RouteWorker(RouteTestHandle* h) {
  PublishState(h, kStateTesting);
  if (!h->trace_from_server.empty()) {
    TraceRouteFromServer(h);
  } else {
    TraceRoute(h);
  }
  h->Busy.store(0);
}

}  // namespace

int CreateRouteTest(RouteTestHandle** handle, const char* session_id, const char* target,
                    const char* report_server, int pings_per_hop, int ping_timeout_ms,
                    int node_timeout_ms, int null_hops, int console_echo) {
  if (handle == nullptr) return kErrInvalidParameter;
  *handle = nullptr;
  if (pings_per_hop > route::kMaxPingsPerHop || null_hops > kMaxRouteNullHops ||
      ping_timeout_ms > kMaxRouteTimeoutMs || node_timeout_ms > kMaxRouteTimeoutMs)
    return kErrInvalidParameter;
  if (console_echo >= 0) SetConsoleEcho(console_echo);
  std::unique_ptr<RouteTestHandle> owned = MakeOrNull<RouteTestHandle>();
  if (!owned) return kErrNoResource;
  RouteTestHandle* h = owned.get();
  if (report_server != nullptr && *report_server != '\0') {
    h->server.reset(CreateServerConfig(report_server));
    if (!h->server) return kErrNoResource;
  }
  h->target = target != nullptr ? target : "";
  h->session_id = session_id != nullptr ? session_id : "";
  h->pings_per_hop = pings_per_hop > 0 ? pings_per_hop : kDefaultRoutePingsPerHop;
  h->ping_timeout_ms = std::max(ping_timeout_ms, 0);
  h->node_timeout_ms = node_timeout_ms > 0 ? node_timeout_ms : kDefaultRouteNodeTimeoutMs;
  h->null_hops = null_hops > 0 ? null_hops : kDefaultRouteNullHops;
  srand(static_cast<unsigned>(time(nullptr)));
  h->run = CurrentRun();
  h->Magic.store(kMagicRoute, std::memory_order_release);
  *handle = owned.release();
  return kErrNone;
}

int SetRouteProxyFlag(RouteTestHandle* h, int flag) {
  if (int rc = Check(h)) return rc;
  h->proxy_flag = flag;
  return kErrNone;
}

int SetRouteGroupId(RouteTestHandle* h, int group_id) {
  if (int rc = Check(h)) return rc;
  h->group_id.store(group_id);
  return kErrNone;
}

int SetRouteTestId(RouteTestHandle* h, int test_id) {
  if (int rc = Check(h)) return rc;
  h->test_id = test_id;
  return kErrNone;
}

int SetRouteTraceFrom(RouteTestHandle* h, const char* server) {
  if (int rc = Check(h)) return rc;
  h->trace_from_server = server != nullptr ? server : "";
  return kErrNone;
}

int SetRouteTargetCheck(RouteTestHandle* h, int check) {
  if (int rc = Check(h)) return rc;
  h->check_target = check != 0;
  return kErrNone;
}

int SetRouteMaxTtl(RouteTestHandle* h, int max_ttl) {
  if (int rc = Check(h)) return rc;
  if (max_ttl < 1 || max_ttl > route::kMaxTtl) return kErrInvalidParameter;
  h->max_ttl_cap = max_ttl;
  return kErrNone;
}

int StartRouteTest(RouteTestHandle* h, int wait) {
  if (int rc = Check(h)) return rc;
  if (h->Busy.load() != 0) return kErrTestBusy;
  JoinWorkerThread(h->worker);
  h->Terminate.store(0);
  h->LastError.store(kErrNone);
  h->HasResults.store(0);
  return StartHandleWorker(h, wait, [h] { RouteWorker(h); });
}

int GetRouteTestState(RouteTestHandle* h, int* state) {
  if (int rc = Check(h)) {
    if (state != nullptr) *state = 0;
    return rc;
  }
  if (state != nullptr) *state = LoadState(h->State);
  return kErrNone;
}

int GetRouteTestResult(RouteTestHandle* h) {
  if (int rc = Check(h)) return rc;
  const int state = LoadState(h->State);
  if (state >= kStateInitialising && state <= kStateSendingReport) return kErrTestBusy;
  if (state == kStateFailed) return h->LastError.load();
  return kErrNoData;
}

int GetRouteTestProgress(RouteTestHandle* h, int* percent) {
  if (int rc = Check(h)) return rc;
  if (LoadState(h->State) == kStateFailed) return h->LastError.load();
  if (percent != nullptr) *percent = std::min(h->percent.load(), 100);
  return kErrNone;
}

int GetRouteHopCount(RouteTestHandle* h, int* hops) {
  if (int rc = Check(h)) return rc;
  std::lock_guard lock(h->hops_mutex);
  if (hops != nullptr) *hops = std::min(h->hops, static_cast<int>(h->hop_list.size()));
  return kErrNone;
}

int GetRoutePingsPerHop(RouteTestHandle* h, int* pings) {
  if (int rc = Check(h)) return rc;
  if (pings != nullptr) *pings = h->pings_per_hop;
  return kErrNone;
}

int GetRoutePingTime(RouteTestHandle* h, int hop, int ping, int* ms) {
  if (int rc = Check(h)) return rc;
  if (ping < 0 || ping >= h->pings_per_hop) return kErrInvalidParameter;
  return WithHop(h, hop, [&](const RouteHop& p) {
    const RoutePing& g = p.pings[static_cast<size_t>(ping)];
    if (ms != nullptr) *ms = g.answer_type >= 0 ? static_cast<int>(g.recv_ms - g.send_ms) : -1;
  });
}

int GetRoutePingAddress(RouteTestHandle* h, int hop, int ping, char* buffer, int* length) {
  if (int rc = Check(h)) return rc;
  if (buffer == nullptr || length == nullptr || *length <= 0) return kErrInvalidParameter;
  const int capacity = *length;
  std::memset(buffer, 0, static_cast<size_t>(capacity));
  if (ping < 0 || ping >= h->pings_per_hop) {
    *length = 0;
    return kErrNone;
  }
  uint32_t address = 0;
  const int rc = WithHop(h, hop, [&](const RouteHop& p) {
    if (p.from_server) {
      address = p.address;
    } else if (p.pings[static_cast<size_t>(ping)].answer_type >= 0) {
      address = p.pings[static_cast<size_t>(ping)].responder;
    }
  });
  if (rc != kErrNone) return rc;
  if (address == 0) {
    *length = 0;
    return kErrNone;
  }
  const std::string text = route::DottedAddress(address);
  // Room for the terminating zero the caller's buffer needs.
  std::memcpy(buffer, text.data(), std::min(text.size(), static_cast<size_t>(capacity - 1)));
  *length = static_cast<int>(text.size()) + 1;
  return kErrNone;
}

int GetRouteHopTimedOut(RouteTestHandle* h, int hop, int* timed_out) {
  return WithHop(h, hop, [&](const RouteHop& p) {
    if (timed_out != nullptr) *timed_out = (p.flags & kHopTimedOut) ? 1 : 0;
  });
}

int GetRouteHopLoss(RouteTestHandle* h, int hop, int* loss) {
  return WithHop(h, hop, [&](const RouteHop& p) {
    if (loss != nullptr) *loss = p.loss_permille;
  });
}

int GetRouteHopMaxMs(RouteTestHandle* h, int hop, int* ms) {
  return WithHop(h, hop, [&](const RouteHop& p) {
    if (ms != nullptr) *ms = p.max_ms;
  });
}

int GetRouteHopMinMs(RouteTestHandle* h, int hop, int* ms) {
  return WithHop(h, hop, [&](const RouteHop& p) {
    if (ms != nullptr) *ms = p.min_ms;
  });
}

int GetRouteHopAvgMs(RouteTestHandle* h, int hop, int* ms) {
  return WithHop(h, hop, [&](const RouteHop& p) {
    if (ms != nullptr) *ms = p.avg_ms;
  });
}

int GetRouteHopName(RouteTestHandle* h, int hop, const char** text) {
  return WithHop(h, hop, [&](const RouteHop& p) {
    if (text != nullptr) *text = p.name;
  });
}

int GetRouteHopOwner(RouteTestHandle* h, int hop, const char** text) {
  return WithHop(h, hop, [&](const RouteHop& p) {
    if (text != nullptr) *text = p.owner;
  });
}

int GetRouteHopGeo(RouteTestHandle* h, int hop, const char** text) {
  return WithHop(h, hop, [&](const RouteHop& p) {
    if (text != nullptr) *text = p.geo;
  });
}

int GetRouteHopDsf(RouteTestHandle* h, int hop, int* dsf) {
  return WithHop(h, hop, [&](const RouteHop& p) {
    if (dsf != nullptr) *dsf = p.dsf;
  });
}

int GetRouteHopNumber(RouteTestHandle* h, int hop, int* number) {
  return WithHop(h, hop, [&](const RouteHop& p) {
    if (number != nullptr) *number = p.hop_number;
  });
}

int GetRouteReportId(RouteTestHandle* h, int* report_id) {
  if (int rc = Check(h)) return rc;
  if (report_id != nullptr) *report_id = h->report_id.load();
  return kErrNone;
}

int GetRouteGroupId(RouteTestHandle* h, int* group_id) {
  if (int rc = Check(h)) return rc;
  if (group_id != nullptr) *group_id = h->group_id.load();
  return kErrNone;
}

int GetRouteIcmpMode(RouteTestHandle* h, const char** mode) {
  if (int rc = Check(h)) return rc;
  // Written by the worker before it publishes its final state.
  const int state = LoadState(h->State);
  if (mode != nullptr) *mode = state >= kStateSendingReport ? h->icmp_mode.c_str() : "";
  return kErrNone;
}

int DestroyRouteTest(RouteTestHandle* h) {
  return DestroyHandle(h, kMagicRoute, DestroyLog::kAlways, CloseRouteLookups);
}

}  // namespace ombrel::engine
