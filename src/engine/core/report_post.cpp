// Posting reports to the test server.

#include <string>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/http_client.h"
#include "engine/core/report.h"
#include "engine/core/run_info.h"
#include "engine/core/server_config.h"
#include "engine/core/server_limits.h"
#include "platform/clock.h"
#include "protocol/server_protocol.h"

namespace ombrel::engine {

namespace {

constexpr int kPostAttempts = 4;
// A server short of room for reports answers 503 and has stored nothing: that
// is a failed attempt as well, tried again after a pause that gives the
// server's in-flight reports time to drain.
constexpr int kServerBusyStatus = 503;
constexpr int kServerBusyPauseMs = 1000;

const std::string kReportPath(protocol::server::kReportPath);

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
  const int64_t start = EngineClock().NowMs();
  // No status at all (0) is as much a failed attempt as a negative result.
  for (int attempt = 1; attempt <= kPostAttempts; ++attempt) {
    const int status =
        HttpPostUrl(server->host.c_str(), server->port, kReportPath.c_str(), AdapterWriter,
                    AdapterReply, &adapter, nullptr, server_limits::kMaxReportReply);
    if (status > 0 && status != kServerBusyStatus) {
      LogPrintf("Report sent after %ums (%d tries remaining)\n",
                static_cast<unsigned>(EngineClock().NowMs() - start), kPostAttempts - attempt);
      return status;
    }
    if (status == kServerBusyStatus && attempt < kPostAttempts) {
      EngineClock().SleepMs(kServerBusyPauseMs);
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
