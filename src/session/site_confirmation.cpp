#include "session/site_confirmation.h"

#include <optional>

#include "base/agent_log.h"
#include "base/form_codec.h"
#include "base/text_case.h"
#include "engine/core/http_client.h"
#include "engine/core/server_config.h"
#include "protocol/server_protocol.h"

namespace ombrel::session {

namespace {

// A site answer is the host and one character; anything near this size is
// no site answer.
constexpr size_t kMaxAnswerBytes = 4096;
constexpr int kAnswerDeadlineMs = 10000;

void CollectAnswer(const char* data, int length, void* user, const engine::HttpResponse*) {
  if (data != nullptr && length > 0) static_cast<std::string*>(user)->append(data, length);
}

}  // namespace

SiteConfirmation ConfirmationNeeded(const PageOrigin& origin, std::string_view test_to) {
  if (!origin.present) return {};
  if (!origin.site) return {SiteConfirmation::Need::kRefuse, {}};
  const engine::ServerEndpoint server = engine::ParseServerText(test_to);
  // No server: no test traffic to confirm (the engine fails such a test).
  if (server.host.empty()) return {};
  if (base::EqualsNoCase(server.host, origin.site->host) && server.port == origin.site->port) {
    return {};
  }
  return {SiteConfirmation::Need::kAsk, origin.site->host};
}

bool TestServerConfirmsSite(std::string_view test_to, std::string_view site_host) {
  const engine::ServerEndpoint server = engine::ParseServerText(test_to);
  // A site answer repeats the host as it was sent.
  const std::string sent = base::UrlEncode(site_host);
  const std::string path = std::string(protocol::server::kSitePermissionPath) + "?dh=" + sent;
  std::string answer;
  engine::HttpResponse summary;
  const int status =
      engine::HttpGetUrl(server.host.c_str(), server.port, path.c_str(), CollectAnswer, &answer, 1,
                         &summary, kAnswerDeadlineMs, kMaxAnswerBytes);
  const std::string shown_server = LogSafe(test_to);
  const std::string shown_site = LogSafe(site_host);
  // The server named must answer itself: an answer from wherever it
  // redirects to would let another host confirm on its behalf.
  if (status != 200 || summary.redirects != 0 || summary.too_large()) {
    base::AgentLogPrintf(
        "Test server %s did not answer whether it permits the site %s (status %d%s): test "
        "refused\n",
        shown_server.c_str(), shown_site.c_str(), status,
        summary.redirects != 0 ? ", redirected" : "");
    return false;
  }
  const std::optional<char> verdict = SiteAnswerVerdict(answer, sent);
  if (verdict && (*verdict == '*' || *verdict == '-')) return true;
  base::AgentLogPrintf("Test server %s does not permit the site %s: test refused\n",
                       shown_server.c_str(), shown_site.c_str());
  return false;
}

}  // namespace ombrel::session
