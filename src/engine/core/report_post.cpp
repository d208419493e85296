// Posting reports to the test server.

#include <string>

#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/http_client.h"
#include "engine/core/report.h"
#include "engine/core/run_info.h"
#include "engine/core/server_config.h"
#include "protocol/server_protocol.h"
#include "platform/clock.h"

namespace ombrel::engine {

namespace {

constexpr int kPostAttempts = 4;

const std::string kReportPath(protocol::server::kReportPath);

bool Is2xx(int status) {
  return status >= 200 && status < 300;
}

void SpeedReportReply(const char* data, int length, void* user_data, const HttpResponse*) {
  auto* body = static_cast<SpeedReportBody*>(user_data);
  ParseReportReply(std::string_view(data, static_cast<size_t>(length)), &body->report->report_id,
                   &body->report->test_id);
}

int SendSpeedKindReport(CSpeedReport* report, bool speed_kind, const char* server_text,
                        const char* sid, int* id) {
  if (report == nullptr || report->tag.load() != kSpeedReportTag) return -3;
  LogText("\nSending report to server\n");
  FreezeEngineLog();
  report->sid = sid != nullptr ? sid : GetDefaultSessionId();
  ReportSnapshot snapshot;
  SpeedReportBody body{report, speed_kind, &snapshot};
  const int64_t start = platform::NowMs();
  const int status = HttpPost(server_text != nullptr ? server_text : "", kReportPath.c_str(),
                              WriteSpeedReportBody, SpeedReportReply, &body);
  int result_id = -1;
  if (Is2xx(status)) {
    result_id = report->report_id;
    LogPrintf("Report sent OK after %dms. Id=%d\n", static_cast<int>(platform::NowMs() - start),
              result_id);
  }
  if (id != nullptr) *id = result_id;
  return 0;
}

// Carries the caller's writer and reply callback through the HTTP client.
struct PostAdapter {
  int (*writer)(EngineSocket*, void*);
  ReportReplyFn reply;
  void* user_data;
};

int AdapterWriter(EngineSocket* socket, void* user) {
  auto* a = static_cast<PostAdapter*>(user);
  return a->writer != nullptr ? a->writer(socket, a->user_data) : 0;
}

void AdapterReply(const char* data, int length, void* user, const HttpResponse*) {
  auto* a = static_cast<PostAdapter*>(user);
  if (a->reply != nullptr) a->reply(data, length, a->user_data);
}

}  // namespace

ReportHeaderInfo CurrentReportHeaderInfo() {
  ReportHeaderInfo info;
  info.client_address = GetServerSeenClientAddress();
  info.default_sid = GetDefaultSessionId();
  info.connection = GetConnectionText();
  info.legacy_agent = GetAgentName();
  int signal = 0;
  int quality = 0;
  if (GetWifiInfo(&signal, &quality) == 0) {
    info.has_wifi = true;
    info.wifi_signal = signal;
    info.wifi_quality = quality;
  }
  return info;
}

int SendQualityTestReport(CSpeedReport* report, const char* server_text, const char* sid, int* id) {
  return SendSpeedKindReport(report, false, server_text, sid, id);
}

int SendSpeedTestReport(CSpeedReport* report, const char* server_text, const char* sid, int* id) {
  return SendSpeedKindReport(report, true, server_text, sid, id);
}

int PostTestResults(CServerConfig* server, const char* kind_name,
                    int (*writer)(EngineSocket*, void*), ReportReplyFn reply, void* user_data,
                    ReportExtra* /*extra*/) {
  FreezeEngineLog();
  if (server == nullptr || GetServerConfig(server) == 0) return 0;
  if (server->address == 0) {
    LogPrintf("Invalid IP address %s\n", server->host.c_str());
    return 0;
  }
  LogPrintf("\nPosting %s Test results to %s, port %d\n", kind_name != nullptr ? kind_name : "",
            server->host.c_str(), server->port);
  PostAdapter adapter{writer, reply, user_data};
  const int64_t start = platform::NowMs();
  // No status at all (0) is as much a failed attempt as a negative result.
  for (int attempt = 1; attempt <= kPostAttempts; ++attempt) {
    const int status = HttpPostUrl(server->host.c_str(), server->port, kReportPath.c_str(),
                                   AdapterWriter, AdapterReply, &adapter);
    if (status > 0) {
      LogPrintf("Report sent after %ums (%d tries remaining)\n",
                static_cast<unsigned>(platform::NowMs() - start), kPostAttempts - attempt);
      return status;
    }
  }
  LogPrintf("Failed to send report\n");
  return 0;
}

int PostErrorReport(CServerConfig* server, int type, int index, const char* server_text) {
  ReportSnapshot snapshot;
  ErrorReportBody body{type, index, server_text, &snapshot};
  return PostTestResults(server, "Error Log", WriteErrorReportBody, nullptr, &body, nullptr);
}

}  // namespace ombrel::engine
