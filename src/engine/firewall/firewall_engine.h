#pragma once

// The firewall test handle: for each port of its groups it has the test
// server open that port for a moment and tries to reach it, TCP by connecting
// and UDP by datagrams the server echoes; a port is open when one probe got
// through. After each group it posts that group's report.
//
// Every call returns 0 or a negative engine error code (engine/core/handle.h)
// and never throws. Groups and header values are set before the start; the
// state and the open and blocked counts may be read while the worker runs,
// everything else once the state is 7.

#include <cstdint>

namespace ombrel::engine {

struct FirewallTestHandle;

inline constexpr int kFirewallTcp = 0;
inline constexpr int kFirewallUdp = 1;

inline constexpr int kDefaultFirewallTimeoutMs = 2000;
// What any caller may ask of one handle: each sizes memory, sockets or time.
inline constexpr int kMaxFirewallProbesPerPort = 64;
inline constexpr int kMaxFirewallTimeoutMs = 600'000;
inline constexpr int64_t kMaxFirewallProbeSlots = 1'000'000;
inline constexpr int kMaxFirewallGroups = 1024;
inline constexpr int kMaxFirewallTextLength = 1024;

// server: "host[:port]" of the test server. report_server may be null: no
// reports. A negative console_echo leaves the engine log's echo setting alone.
int CreateFirewallTest(FirewallTestHandle** handle, const char* server, const char* report_server,
                       int console_echo);
// protocol 0 TCP, otherwise UDP; first and last are put in order, a last port
// of 0 means the first port only. -15 for probes outside 1..64 or a handle
// that would hold too many probes; -1 once the test has started.
int AddFirewallPortGroup(FirewallTestHandle* handle, int protocol, int first_port, int last_port,
                         int probes_per_port);
// timeout_ms <= 0: 2000. target_host: probe that host directly, without asking
// the test server to open the port; it must be a host the test server's
// configuration names.
int AddFirewallPortGroupEx(FirewallTestHandle* handle, int protocol, int first_port, int last_port,
                           int probes_per_port, int timeout_ms, int timeout_check,
                           const char* target_host);
// payload: the UDP datagram text ("test" when null or empty); expected_reply:
// a UDP answer counts only when it begins with it (any case).
int AddFirewallPortGroupFull(FirewallTestHandle* handle, int protocol, int first_port,
                             int last_port, int probes_per_port, int timeout_ms, int timeout_check,
                             const char* target_host, const char* payload,
                             const char* expected_reply);
// Null: a generated key.
int SetFirewallReportKey(FirewallTestHandle* handle, const char* key);
int SetFirewallTestSpecId(FirewallTestHandle* handle, int id);
int SetFirewallGroupId(FirewallTestHandle* handle, int id);
int SetFirewallProxyFlag(FirewallTestHandle* handle, int flag);

int StartFirewallTest(FirewallTestHandle* handle, int wait);
// Stops the worker, then frees the handle.
int DestroyFirewallTest(FirewallTestHandle* handle);

int GetFirewallTestState(FirewallTestHandle* handle, int* state);
// Any state but 8 (which answers with the handle's error).
int GetFirewallOpenCount(FirewallTestHandle* handle, int* count);
int GetFirewallBlockedCount(FirewallTestHandle* handle, int* count);
// Once complete: *result -1 when no group of that protocol holds the port,
// 1 when one of them got an answer from it, else 0.
int GetFirewallPortResult(FirewallTestHandle* handle, int port, int protocol, int* result);
// -15 when index is not a group's.
int GetFirewallGroupReportId(FirewallTestHandle* handle, int index, int* id);
int GetFirewallGroupId(FirewallTestHandle* handle, int* id);

}  // namespace ombrel::engine
