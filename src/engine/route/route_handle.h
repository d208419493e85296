#pragma once

// The route handle record, shared by the API, the tracer, the look-ups and
// the server-run trace. Not for callers outside the route engine.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/handle.h"
#include "engine/core/http_client.h"
#include "engine/core/server_config.h"
#include "engine/route/route_engine.h"
#include "platform/icmp_socket.h"
#include "protocol/route_wire.h"

namespace ombrel::engine {

struct EngineSocket;

// Handle flag bits.
inline constexpr uint32_t kRouteEndFound = 1u << 0;
inline constexpr uint32_t kRouteDestinationReached = 1u << 2;
inline constexpr uint32_t kRouteChanged = 1u << 3;
inline constexpr uint32_t kRouteLocationsChanged = 1u << 4;
// Hop flag bits.
inline constexpr uint32_t kHopTimedOut = 1u << 0;
inline constexpr uint32_t kHopUnreachable = 1u << 2;
inline constexpr uint32_t kHopDestination = 1u << 3;
inline constexpr uint32_t kHopLookupRequested = 1u << 4;

inline constexpr int kHopNotAnswered = 999;
inline constexpr int kHopUnreachedDestination = 1000;

struct RoutePing {
  uint32_t responder = 0;
  uint32_t send_ms = 0;
  uint32_t recv_ms = 0;
  int sequence = 0;
  int answer_type = -1;
};

struct RouteHop {
  std::vector<RoutePing> pings;
  int sent = 0;
  int received = 0;
  int hop_number = 0;
  uint32_t last_send_ms = 0;
  uint32_t flags = 0;
  int dsf = -1;
  int from_server = 0;
  int avg_ms = -1, min_ms = -1, max_ms = -1;
  int loss_permille = 0;
  uint32_t address = 0;
  // Interned in the handle's text store; null until known.
  const char* name = nullptr;
  const char* owner = nullptr;
  const char* geo = nullptr;

  bool finished() const { return (flags & (kHopTimedOut | kHopUnreachable)) != 0; }
};

// Sends echo requests and receives what answers them. The real one wraps an
// ICMP socket; tests put a scripted one in its place.
class RouteProber {
 public:
  virtual ~RouteProber() = default;
  virtual platform::IcmpMode mode() const = 0;
  virtual uint16_t identifier() const = 0;
  // 0, or -1 with the system's error number in *error.
  virtual int SetTtl(int ttl, int* error) = 0;
  virtual void Send(uint32_t destination, uint16_t sequence) = 0;
  // 1 with a message, 0 when nothing came within timeout_ms.
  virtual int Receive(int timeout_ms, platform::IcmpMessage* out) = 0;
};
using RouteProberFactory =
    std::function<std::unique_ptr<RouteProber>(int* error, platform::IcmpMode* tried)>;
// Test support: null restores the real ICMP socket.
void SetRouteProberFactoryForTest(RouteProberFactory factory);

struct RouteTestHandle : HandleHeader {
  std::atomic<int32_t> State{kStateInitialising};
  std::atomic<int32_t> HasResults{0};
  std::atomic<int32_t> percent{0};
  std::atomic<uint32_t> flags{0};

  std::string target;
  int pings_per_hop = kDefaultRoutePingsPerHop;
  int ping_timeout_ms = 0;
  int node_timeout_ms = kDefaultRouteNodeTimeoutMs;
  int null_hops = kDefaultRouteNullHops;
  int max_ttl_cap = protocol::route::kDefaultMaxTtl;
  bool check_target = false;
  std::string session_id;
  std::atomic<int32_t> report_id{-1};
  std::atomic<int32_t> group_id{0};
  int test_id = 0;
  int proxy_flag = 0;
  std::string trace_from_server;
  std::unique_ptr<CServerConfig, void (*)(CServerConfig*)> server{nullptr, FreeServerConfig};
  std::string report_server_text;

  uint32_t dest_address = 0;
  std::string dest_text;
  uint32_t client_address = 0;
  std::string client_text;
  std::string entered_name;
  int dns_ms = 0;
  std::string icmp_mode;

  // Guards the hop list and the figures below: the worker writes them while
  // the front end reads hops for its progress detail.
  mutable std::mutex hops_mutex;
  std::vector<RouteHop> hop_list;  // index = TTL - 1
  int hops = 0;
  int hops_allocated = 0;
  int last_responding_ttl = 0;
  int end_ms = -1;
  int max_ms = -1;
  int end_loss_permille = 0;
  int max_loss_permille = 0;

  // Look-ups.
  EngineSocket* lookup_connection = nullptr;
  bool lookup_closed = false;
  HttpProxySettings lookup_proxy;
  protocol::route::LineSplitter lookup_lines{protocol::route::kMaxLookupLine};
  uint32_t last_lookup_ms = 0;
  int pending_lookups = 0;
  // Interned texts; addresses stay valid as the store grows.
  std::deque<std::string> texts;
  std::vector<std::string> locations;

  // The server-run trace.
  protocol::route::TraceStreamReader stream;
  uint32_t source_address = 0;
  int last_server_hop = -1;
  bool stream_ended = false;
  // A route line came: a stream without one traced nothing.
  bool stream_route = false;

  std::thread worker;
};

// Pieces exposed to the unit tests. The hop lock is held by the caller where
// a function touches hops.
RouteHop* CreateHopLocked(RouteTestHandle* h, int ttl);
// Places one received message; returns true when it was counted.
bool ApplyIcmpMessageLocked(RouteTestHandle* h, const platform::IcmpMessage& message,
                            platform::IcmpMode mode, uint16_t identifier, uint32_t now);
void ComputeRouteStatisticsLocked(RouteTestHandle* h);
// Numbers the unanswered tail 999 / 1000 when the destination was not reached.
void FinishUnreachedRouteLocked(RouteTestHandle* h);
void ApplyLookupLine(RouteTestHandle* h, std::string_view line, uint32_t now);
void ApplyStreamLine(RouteTestHandle* h, std::string_view line);
const char* InternText(RouteTestHandle* h, std::string_view text);
// The look-up request's address list; marks the hops it names.
std::string CollectLookupAddresses(RouteTestHandle* h);
// The whole look-up request for that list, direct or through the proxy.
std::string LookupRequest(const CServerConfig& server, std::string_view list,
                          const HttpProxySettings& proxy);
std::string RouteReportBody(RouteTestHandle* h);
std::string RouteSummaryText(RouteTestHandle* h, uint32_t elapsed_ms);

// 0 when the target may be traced, else the engine error to fail with.
int CheckRouteTarget(RouteTestHandle* h);

// The tracer (runs on the worker).
void TraceRoute(RouteTestHandle* h);
void TraceRouteFromServer(RouteTestHandle* h);
void RouteLookupStep(RouteTestHandle* h);
void RouteFinalLookups(RouteTestHandle* h, uint32_t start_ms);
void CloseRouteLookups(RouteTestHandle* h);
int PostRouteReport(RouteTestHandle* h);

}  // namespace ombrel::engine
