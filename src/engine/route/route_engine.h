#pragma once

// The route test handle: traces the route to a host with rising TTL and
// several pings per hop, looks up names, owners and locations of the hops at
// the test server, or lets a test server trace towards this machine and
// stream the result; then posts the route report. The caller creates the
// handle, sets options, starts it, polls state and progress (hop getters may
// be read while it runs), and destroys it.
//
// Every call returns 0 or a negative engine error code (engine/core/handle.h)
// and never throws.

#include <cstdint>

namespace ombrel::engine {

struct RouteTestHandle;

inline constexpr int kDefaultRoutePingsPerHop = 4;
inline constexpr int kDefaultRouteNodeTimeoutMs = 2000;
inline constexpr int kDefaultRouteNullHops = 4;
// Bounds of what a caller may ask; each sizes memory or time.
inline constexpr int kMaxRouteNullHops = 32;
inline constexpr int kMaxRouteTimeoutMs = 60000;

int CreateRouteTest(RouteTestHandle** handle, const char* session_id, const char* target,
                    const char* report_server, int pings_per_hop, int ping_timeout_ms,
                    int node_timeout_ms, int null_hops, int console_echo);
int SetRouteProxyFlag(RouteTestHandle* handle, int flag);
int SetRouteGroupId(RouteTestHandle* handle, int group_id);
int SetRouteTestId(RouteTestHandle* handle, int test_id);
int SetRouteTraceFrom(RouteTestHandle* handle, const char* server);
// With a non-zero flag a local trace goes only to the report server itself
// or to a target its configuration names ("route.targets=", comma-separated);
// any other target fails with -19.
int SetRouteTargetCheck(RouteTestHandle* handle, int check);
// The configuration key of the test server's permitted trace targets.
inline constexpr const char* kRouteTargetsKey = "route.targets=";
// The highest TTL probed (1..255; 64 by default).
int SetRouteMaxTtl(RouteTestHandle* handle, int max_ttl);
int StartRouteTest(RouteTestHandle* handle, int wait);
int GetRouteTestState(RouteTestHandle* handle, int* state);
int GetRouteTestResult(RouteTestHandle* handle);
int GetRouteTestProgress(RouteTestHandle* handle, int* percent);
int GetRouteHopCount(RouteTestHandle* handle, int* hops);
int GetRoutePingsPerHop(RouteTestHandle* handle, int* pings);
int GetRoutePingTime(RouteTestHandle* handle, int hop, int ping, int* ms);
int GetRoutePingAddress(RouteTestHandle* handle, int hop, int ping, char* buffer, int* length);
int GetRouteHopTimedOut(RouteTestHandle* handle, int hop, int* timed_out);
int GetRouteHopLoss(RouteTestHandle* handle, int hop, int* loss_permille);
int GetRouteHopMaxMs(RouteTestHandle* handle, int hop, int* ms);
int GetRouteHopMinMs(RouteTestHandle* handle, int hop, int* ms);
int GetRouteHopAvgMs(RouteTestHandle* handle, int hop, int* ms);
// Texts owned by the handle, valid until DestroyRouteTest; null when unknown.
int GetRouteHopName(RouteTestHandle* handle, int hop, const char** text);
int GetRouteHopOwner(RouteTestHandle* handle, int hop, const char** text);
int GetRouteHopGeo(RouteTestHandle* handle, int hop, const char** text);
int GetRouteHopDsf(RouteTestHandle* handle, int hop, int* dsf);
int GetRouteHopNumber(RouteTestHandle* handle, int hop, int* number);
int GetRouteReportId(RouteTestHandle* handle, int* report_id);
int GetRouteGroupId(RouteTestHandle* handle, int* group_id);
// "raw", "datagram" or "" (no local trace ran).
int GetRouteIcmpMode(RouteTestHandle* handle, const char** mode);
int DestroyRouteTest(RouteTestHandle* handle);

}  // namespace ombrel::engine
