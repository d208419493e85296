#pragma once

// The UDP capacity test handle: one handle measures how many bytes per second
// one direction of a line carries over UDP before packets are lost, by a
// search of short streams at changing rates and a final stream at the best
// rate found. The caller creates it, sets options, starts it, polls state,
// progress and the cycles while the worker runs, reads the results once the
// state is 7 and destroys it. The capacity report carries both directions'
// results to the test server.
//
// Every call returns 0 or a negative engine error code (engine/core/handle.h)
// and never throws.

#include <cstdint>

namespace ombrel::engine {

struct CapacityHandle;
struct CapacityReport;

inline constexpr int kCapacityDownstream = 0;
inline constexpr int kCapacityUpstream = 1;

// One packet of the final stream: arrival (ms) and bytes, 0/0 when lost.
struct PacketRecord {
  uint32_t time = 0;
  uint32_t bytes = 0;
};

// direction 1 upstream, any other downstream. server: "host[:port]". packet
// size 0 means 300; any size is kept within 46..1472. A negative console_echo
// leaves the engine log's echo setting alone.
int CreateCapacityTest(int direction, CapacityHandle** handle, const char* server, int packet_size,
                       int initial_kbps, int console_echo);
// Values <= 0 keep the current one; significant loss is raised to the
// no-loss value when lower. Losses in 1/100 %.
int SetCapacityTestOptions(CapacityHandle* handle, int confirmations, int delay_after_loss_ms,
                           int significant_loss, int no_loss);
// The page's maximum rate in kilobytes per second; 0: none.
int SetCapacityTestMaxRate(CapacityHandle* handle, int kilobytes_per_second);
// Starts the worker; with wait != 0 returns when it has ended.
int StartCapacityTest(CapacityHandle* handle, int wait);
// Asks the worker to stop without waiting; the handle stays valid.
int TerminateCapacityTest(CapacityHandle* handle);
int DestroyCapacityTest(CapacityHandle* handle);

int GetCapacityTestState(CapacityHandle* handle, int* state);
int GetCapacityTestProgress(CapacityHandle* handle, int* percent);
// Achieved rate of the last stream in Kbps, -1 when none was measured.
int GetCapacityTestCurrentSpeed(CapacityHandle* handle, int* kbps);
// QoS in 1/10 %, -1 when unknown.
int GetCapacityTestResults(CapacityHandle* handle, int* kbps, int* qos);
int GetCapacityTestPacketSize(CapacityHandle* handle, int* bytes);
int GetCapacityTestPacketRecords(CapacityHandle* handle, int* count, const PacketRecord** records);
// The streams recorded so far while the test runs (0 once it completed).
int GetCapacityTestCycleCount(CapacityHandle* handle, int* count);
// One recorded stream while the test runs: -7 when there is none (or the
// test has completed), -15 for an index beyond the count.
int GetCapacityTestCycle(CapacityHandle* handle, int index, int* attempted_bps, int* achieved_bps,
                         int* loss);
// Every stream of a completed test; the arrays stay owned by the handle.
int GetCapacityTestCycles(CapacityHandle* handle, const int32_t** attempted_bps,
                          const int32_t** achieved_bps, const int32_t** loss, int* count);
// With on != 0 (set before the start), each upstream stream keeps how late
// every packet left against its schedule, for measuring the sender's pacing.
int SetCapacityTestSendLagRecord(CapacityHandle* handle, int on);
// The last upstream stream's send lags in microseconds, one per packet sent,
// in sending order; none unless recording was on. The array stays owned by
// the handle.
int GetCapacityTestSendLags(CapacityHandle* handle, int* count, const int32_t** lags_us);

// --- The report of both directions ---

int CreateCapacityReport(CapacityReport** report);
int DestroyCapacityReport(CapacityReport* report);
int SetCapacityReportDirection(CapacityReport* report, int direction, int kbps, int qos,
                               int packets_per_second, int packet_size, const PacketRecord* records,
                               int count);
int SetCapacityReportCycles(CapacityReport* report, int direction, const int32_t* attempted_bps,
                            const int32_t* achieved_bps, const int32_t* loss, int count);
int SetCapacityReportMaxBandwidth(CapacityReport* report, int direction, int kilobytes_per_second);
int SetCapacityReportGroupId(CapacityReport* report, int group_id);
int SetCapacityReportTestSpecId(CapacityReport* report, int test_spec_id);
int SetCapacityReportProxyFlag(CapacityReport* report, int proxy);
int SetCapacityReportTestTo(CapacityReport* report, const char* test_to);
// Posts the report to server ("host[:port]"); *report_id is the server's id,
// -1 when the post got no 2xx answer. key null: the default session id.
int SendCapacityReport(CapacityReport* report, const char* server, const char* key, int* report_id);
int GetCapacityReportGroupId(CapacityReport* report, int* group_id);

}  // namespace ombrel::engine
