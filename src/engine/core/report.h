#pragma once

// Reports to the test server: the common header every report starts with, the
// streaming of a body in sections (counted first, then sent byte for byte the
// same), the speed report record with its "act" and "speed" bodies, the
// posting with retries, the error report and the parsing of the server's
// reply.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/speed_figures.h"

namespace ombrel::engine {

struct EngineSocket;
struct CServerConfig;

inline constexpr uint32_t kSpeedReportTag = 0x8932A783;
// Size of the buffer pieces accumulate in before they are sent.
inline constexpr int kReportSectionBuffer = 1280;

// TCP counters the server reported for one direction.
struct ReportTcpCounters {
  int mtu = 0;
  std::vector<uint32_t> counters;  // 10 send-side (download) or 14 receive-side (upload)
  std::vector<int32_t> detail_ms;
  std::vector<int32_t> detail_bytes;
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
};

// Header values that other tests add to the common header.
struct ReportExtra {
  uint32_t client_address = 0;  // as the server saw it; overrides "ip=" when non-zero
  int test_id = 0;
  int test_spec_id = 0;
  int proxy = 0;
  std::vector<std::string> texts;  // each "name=value"
  int last_number = 0;             // last id read from the server's reply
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

// A section function appends the piece for index (0, 1, 2, ...) to *piece and
// returns its length, or returns a negative value when the section is done.
using ReportSectionFn = int (*)(int index, std::string* piece, void* user_data);
// Where the streamer's flushed bytes go; returns the bytes taken.
using ReportSink = int (*)(const char* data, int length, void* sink_data);

// Runs a section: with no connection it only counts the bytes, otherwise it
// sends them in flushes of about 1 KB. Returns the bytes produced (counting) or
// sent.
int WriteReportSections(EngineSocket* connection, ReportSectionFn section, void* user_data);
// The same with any sink (null sink: count only).
int WriteReportSectionsTo(ReportSink sink, void* sink_data, ReportSectionFn section,
                          void* user_data);

// Values of the common header that come from the process or the engine
// configuration; taken once per post so the counted and sent bodies agree.
struct ReportHeaderInfo {
  uint32_t client_address = 0;  // host order
  std::string default_sid;
  std::string connection;
  std::string legacy_agent;
  bool has_wifi = false;
  int wifi_signal = 0;
  int wifi_quality = 0;
};
ReportHeaderInfo CurrentReportHeaderInfo();

// The common header. sid null: the default session id.
std::string BuildReportHeader(const ReportHeaderInfo& info, const ReportExtra* extra,
                              const char* kind, const char* server, int test_spec_id, int test_id,
                              const char* sid, int proxy);

// What a body shows that could change between the counting and the sending
// pass: taken on the counting pass and reused for the sending pass.
struct ReportSnapshot {
  bool taken = false;
  ReportHeaderInfo info;
  uint32_t runtime_seconds = 0;
  std::string console_head;  // time, serial, firmware, OS, local address
  std::string log_text;      // the engine log up to its frozen end
};
// Fills the snapshot from the process state.
void TakeReportSnapshot(ReportSnapshot* snapshot);

// The console section ("&detail.console=" and the log), as two section
// functions over a ReportSnapshot.
int ConsoleHeadSection(int index, std::string* piece, void* snapshot);
int ConsoleLogSection(int index, std::string* piece, void* snapshot);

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

// Reads "kvrid=" and, after it, "testid=" from the server's reply. Both outputs
// become -1 first and then the numbers found (when non-zero). Returns the last
// number read, 0 when none.
int ParseReportReply(std::string_view reply, int* report_id, int* test_id);

// Posts a report body to the server the descriptor names, trying up to four
// times. Returns the HTTP status, 0 when nothing could be posted.
using ReportReplyFn = void (*)(const char* data, int length, void* user_data);
int PostTestResults(CServerConfig* server, const char* kind_name,
                    int (*writer)(EngineSocket*, void*), ReportReplyFn reply, void* user_data,
                    ReportExtra* extra);

// An error report of the given type and index; server_text may be null.
int PostErrorReport(CServerConfig* server, int type, int index, const char* server_text);
// The error report's body writer (for HttpPost).
struct ErrorReportBody {
  int type = 0;
  int index = 0;
  const char* server_text = nullptr;
  ReportSnapshot* snapshot = nullptr;
};
int WriteErrorReportBody(EngineSocket* connection, void* user_data);
// Its body as text (tests).
std::string ErrorReportBodyText(int type, int index, const char* server_text,
                                ReportSnapshot* snapshot);
const char* ErrorReportId(int type);
const char* ErrorReportDescription(int type, int index);

}  // namespace ombrel::engine
