#pragma once

// The speed test's report: the record the speed test object fills per
// direction, and its two bodies, "act" (the speed test's own report) and
// "speed" (the efficiency test's), built on the core report frame.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/report.h"
#include "engine/speed/latency_figures.h"
#include "engine/speed/speed_figures.h"

namespace ombrel::engine {

inline constexpr uint32_t kSpeedReportTag = 0x8932A783;
// TCP counters the server reported for one direction.
struct ReportTcpCounters {
  int mtu = 0;
  std::vector<uint32_t> counters;  // 10 send-side (download) or 14 receive-side (upload)
  std::vector<int32_t> detail_ms;
  std::vector<int32_t> detail_bytes;
};

// Round trips of one direction beside its transfer.
struct ReportLatency {
  int64_t loaded_median_us = 0;
  int64_t loaded_p90_us = 0;
  int64_t idle_median_us = -1;  // -1: none
  int64_t rpm = 0;
};

struct SpeedReportBlock {
  int kbps_flag = 0;  // 1: achieved is in Kbps; 0: in bit/s or not stored
  int achieved = 0;
  int line_speed = 0;
  int16_t qos = -10;
  int16_t max_pause = -1;
  int16_t average_pause = -1;
  int route_ratio = 0;
  int route_shortfall = 0;
  std::vector<DataTime> data_times;
  bool has_data_times = false;
  int sessions = 0;
  int percentile = 0;
  int percentile_speed = 0;
  std::vector<int32_t> percentile_table;
  int sla_high = 0;
  int sla_low = 0;
  std::optional<ReportTcpCounters> counters;
  std::optional<ReportLatency> latency;
};

struct CSpeedReport {
  std::atomic<uint32_t> tag{kSpeedReportTag};
  std::string sid;
  std::string server;
  int rtt_average = -1;
  int rtt_minimum = -1;
  int rtt_maximum = -1;
  int route_speed = -1;
  SpeedReportBlock download;
  SpeedReportBlock upload;
  int report_id = 0;
  int test_id = 0;
  int test_spec_id = 0;
  int proxy = 0;
};

int CreateSpeedReport(CSpeedReport** report);
int FreeSpeedReport(CSpeedReport* report);

int SetReportRtt(CSpeedReport* report, int minimum, int maximum, int average, int route_speed);
int SetReportDownload(CSpeedReport* report, int achieved_kbps, int line_speed, int qos,
                      int max_pause, int average_pause, std::span<const DataTime> data_times);
// The achieved rate in bit/s.
int SetReportDownloadBps(CSpeedReport* report, int achieved_bps, int line_speed, int qos,
                         int max_pause, int average_pause, std::span<const DataTime> data_times);
int SetReportUpload(CSpeedReport* report, int achieved_kbps, int line_speed, int qos, int max_pause,
                    int average_pause, std::span<const DataTime> data_times);
// direction 0 download, 1 upload.
int SetReportPercentile(CSpeedReport* report, int direction, int percentile, int speed,
                        std::span<const int32_t> table);
int SetReportSessions(CSpeedReport* report, int download_sessions, int upload_sessions);
int SetReportDownloadCounters(CSpeedReport* report, std::span<const int32_t> detail_ms,
                              std::span<const int32_t> detail_bytes, int mtu,
                              std::span<const uint32_t, 10> counters);
int SetReportUploadCounters(CSpeedReport* report, std::span<const int32_t> detail_ms,
                            std::span<const int32_t> detail_bytes, int mtu,
                            std::span<const uint32_t, 14> counters);
// direction 0 download, 1 upload. Only the "act" body carries them.
int SetReportLatency(CSpeedReport* report, int direction, const LatencyFigures& figures);
int SetReportServer(CSpeedReport* report, const char* server);
int SetReportTestId(CSpeedReport* report, int group_id);
int GetReportTestId(const CSpeedReport* report, int* group_id);
int SetReportTestSpecId(CSpeedReport* report, int test_id);
int SetReportProxy(CSpeedReport* report, int flag);

// Posts the "act" body (the speed test's report) or the "speed" body (the
// efficiency test's) to server_text ("host[:port]"). *id receives the server's
// report id, or -1 when the post got no 2xx reply. Returns 0 (-3 for a bad
// record).
int SendQualityTestReport(CSpeedReport* report, const char* server_text, const char* sid, int* id);
int SendSpeedTestReport(CSpeedReport* report, const char* server_text, const char* sid, int* id);

// The body writers of the two speed reports (for HttpPost). user_data is a
// SpeedReportBody.
struct SpeedReportBody {
  CSpeedReport* report = nullptr;
  bool speed_kind = false;  // "speed" body instead of "act"
  ReportSnapshot* snapshot = nullptr;
};
int WriteSpeedReportBody(EngineSocket* connection, void* user_data);
// The whole body as text (tests and diagnostics).
std::string SpeedReportBodyText(CSpeedReport* report, bool speed_kind, ReportSnapshot* snapshot);

}  // namespace ombrel::engine
