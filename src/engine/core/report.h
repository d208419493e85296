#pragma once

// Reports to the test server: the common header every report starts with, the
// streaming of a body in sections (counted first, then sent byte for byte the
// same), the console section, the posting with retries, the error report and
// the parsing of the server's reply. Each test kind builds its own body from
// these pieces.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::engine {

struct EngineSocket;
struct CServerConfig;

// Size of the buffer pieces accumulate in before they are sent.
inline constexpr int kReportSectionBuffer = 1280;

// Header values that other tests add to the common header.
struct ReportExtra {
  uint32_t client_address = 0;  // as the server saw it; overrides "ip=" when non-zero
  int test_id = 0;
  int test_spec_id = 0;
  int proxy = 0;
  std::vector<std::string> texts;  // each "name=value"
  int last_number = 0;             // last id read from the server's reply
};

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

// printf-style append for body pieces.
void ReportAppendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sinks for WriteReportSectionsTo: a socket (EngineSocket*) and a std::string.
int ReportSocketSink(const char* data, int length, void* socket);
int ReportStringSink(const char* data, int length, void* text);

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

// Reads "kvrid=" and, after it, "testid=" from the server's reply. Both outputs
// become -1 first and then the numbers found (when non-zero). Returns the last
// number read, 0 when none. A "kvrkey=" after the id (the key that lets the
// tester read the report, from servers that keep reports private) is kept
// for ReportKeyField.
int ParseReportReply(std::string_view reply, int* report_id, int* test_id);

// "&repkey=" and the key the server gave with report `report_id`, for the
// page's report message; "" when it gave none (an older server).
std::string ReportKeyField(int report_id);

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
// The error report's id of a type ("ACT" for the general type 0; "" for an
// unknown type up to 17, "-" above) and the description of an index ("-"
// when none).
const char* ErrorReportId(int type);
const char* ErrorReportDescription(int type, int index);
// A test kind names its error reports: its type, id and the description of
// each index. Above 4095 a type stands for its family (the low 12 bits are 0).
// The texts must outlive the process's use of them (literals). A kind's own
// registration replaces whatever the type had.
void RegisterErrorReportKind(int type, const char* id,
                             std::initializer_list<std::pair<int, const char*>> texts);

}  // namespace ombrel::engine
