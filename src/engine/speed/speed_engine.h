#pragma once

// The TCP speed test handle: one handle measures one direction (download or
// upload) against a test server over one or more parallel TCP sessions. The
// caller creates it, sets options, starts it, polls state and progress while
// the worker runs, reads the results once the state is 7 and destroys it.
//
// Every call returns 0 or a negative engine error code (engine/core/handle.h)
// and never throws. Calls are safe while the worker runs; results are read
// after the state showed 7, 8 or 9.

#include <cstdint>
#include <string_view>

#include "engine/speed/speed_figures.h"
#include "engine/speed/speed_result.h"

namespace ombrel::engine {

struct SpeedTestHandle;

inline constexpr int kSpeedDownload = 0;
inline constexpr int kSpeedUpload = 1;

inline constexpr int kTransportSocket = 0;
inline constexpr int kTransportSocketThenHttp = 1;
inline constexpr int kTransportHttp = 2;

inline constexpr int kDefaultSpeedTestLengthMs = 8000;
// What any caller may ask of one handle. Each sizes memory or threads, so a
// larger request is refused rather than trusted.
inline constexpr int kMaxSpeedTestLengthMs = 600'000;
inline constexpr int kMaxSpeedRttCount = 1000;
inline constexpr int kMaxSpeedSessions = 64;
inline constexpr int kMaxSpeedSocketBuffer = 64 * 1024 * 1024;
// Idle round trips taken before the transfer, one per probe interval.
inline constexpr int kLatencyIdleProbes = 10;

// A negative console_echo leaves the engine log's echo setting alone.
int CreateSpeedTest(int direction, SpeedTestHandle** handle, const char* server, int test_length_ms,
                    int console_echo);
int SetSpeedTestBufferSizes(SpeedTestHandle* handle, int receive_bytes, int send_bytes);
// 0 socket only, 1 socket with HTTP fallback, 2 HTTP only; above 2: -15.
int SetSpeedTestTransport(SpeedTestHandle* handle, int transport);
int SetSpeedTestRttCounts(SpeedTestHandle* handle, int before, int after);
// percentile 1..100, or 0 with a positive threshold: the highest percentile
// whose speed reaches the threshold.
int SetSpeedTestPercentile(SpeedTestHandle* handle, int percentile, int mbps_threshold);
// use_count 0: one session. use_count 1: count sessions, 0 = estimate them
// with a pre-test.
int SetSpeedTestSessions(SpeedTestHandle* handle, int use_count, int count);
// on != 0: round trips to the server's latency endpoint, on connections of
// their own, just before and while the transfer runs (off by default; a
// server that does not announce the endpoint gets none).
int SetSpeedTestLatency(SpeedTestHandle* handle, int on);
// Starts the worker; with wait != 0 returns when it has ended. -1 while a
// previous run is still going.
int StartSpeedTest(SpeedTestHandle* handle, int wait);
// Asks the worker and its sessions to stop at their next check, without
// waiting; the handle stays valid until DestroySpeedTest.
int TerminateSpeedTest(SpeedTestHandle* handle);
// Stops the worker and every session thread, then frees the handle.
int DestroySpeedTest(SpeedTestHandle* handle);

int GetSpeedTestState(SpeedTestHandle* handle, int* state);
// Waits until the state differs from seen (at most timeout_ms), then answers
// as GetSpeedTestState.
int WaitSpeedTestState(SpeedTestHandle* handle, int seen, int timeout_ms, int* state);
int GetSpeedTestProgress(SpeedTestHandle* handle, int* percent);
int GetSpeedTestCurrentSpeed(SpeedTestHandle* handle, int* kbps);

// The whole result of a completed run (the getter rule of every result
// getter decides; *result is written only on 0).
int GetSpeedTestResult(SpeedTestHandle* handle, SpeedResult* result);

// Result getters (valid once the state is 7).
int GetSpeedTestBandwidth(SpeedTestHandle* handle, int* kbps, int* qos);
int GetSpeedTestLineSpeed(SpeedTestHandle* handle, int* kbps, int* max_pause, int* average_pause);
int GetSpeedTestRouteSpeed(SpeedTestHandle* handle, int* kbps);
int GetSpeedTestRouteRatio(SpeedTestHandle* handle, int* ratio);
int GetSpeedTestRouteShortfall(SpeedTestHandle* handle, int* shortfall);
int GetSpeedTestRtt(SpeedTestHandle* handle, int* minimum, int* average, int* maximum,
                    const int32_t** samples, int* count);
int GetSpeedTestSla(SpeedTestHandle* handle, int* high, int* low);
int GetSpeedTestPercentiles(SpeedTestHandle* handle, int* percentile, int* speed,
                            const int32_t** table, int* count);
int GetSpeedTestSessions(SpeedTestHandle* handle, int* sessions);
int GetSpeedTestHttpUsed(SpeedTestHandle* handle, int* http);
int GetSpeedTestDataTimes(SpeedTestHandle* handle, const DataTime** list, int* count);
int GetSpeedTestMtu(SpeedTestHandle* handle, int* mtu);
int GetSpeedTestDownloadDetail(SpeedTestHandle* handle, int* count, const int32_t** ms,
                               const uint32_t** bytes);
int GetSpeedTestUploadDetail(SpeedTestHandle* handle, int* count, const int32_t** ms,
                             const uint32_t** bytes);
// The sum over all sessions of one of the server's TCP counters, by its key
// ("tcptxrtxtmo", ..., "tcpbyteslost"); -15 for an unknown key.
int GetSpeedTestTcpCounter(SpeedTestHandle* handle, std::string_view key, uint32_t* value);
// The total bytes the sessions moved.
int GetSpeedTestTotalBytes(SpeedTestHandle* handle, int64_t* bytes);

}  // namespace ombrel::engine
