#include "session/default_bindings.h"

#include "base/agent_log.h"
#include "base/form_codec.h"
#include "engine/core/http_client.h"
#include "engine/core/server_limits.h"
#include "server/listeners.h"
#include "session/page_commands.h"

namespace ombrel::session {

namespace {

constexpr int kTooLargeStatus = 413;

// "host[:port]", or the same behind kHttpsPrefix; the port defaults to the
// scheme's.
engine::HttpSite FetchSite(std::string_view text) {
  engine::HttpSite site;
  site.https = text.starts_with(kHttpsPrefix);
  if (site.https) text.remove_prefix(kHttpsPrefix.size());
  const std::string authority(text);
  engine::SplitHostPort(authority.c_str(), &site.host, &site.port);
  if (authority.find(':') == std::string::npos) site.port = site.https ? 443 : 80;
  return site;
}

void CollectBody(const char* data, int length, void* user_data, const engine::HttpResponse*) {
  auto* body = static_cast<std::string*>(user_data);
  if (data && length > 0) body->append(data, static_cast<size_t>(length));
}

}  // namespace

std::function<bool(std::string_view routed)> DefaultDeliver() {
  return [](std::string_view routed) { return server::DeliverToListeners(routed); };
}

std::function<int(const std::string& host, const std::string& path, std::string* body)>
DefaultHttpGet() {
  return [](const std::string& host, const std::string& path, std::string* body) {
    body->clear();
    const engine::HttpSite site = FetchSite(host);
    engine::HttpResponse summary;
    const int status = engine::HttpGetSite(site, path.c_str(), CollectBody, body, 1, &summary, 0,
                                           engine::server_limits::kMaxForwardedBody);
    // A file beyond its bound reaches the page as a failed fetch it can
    // name, never as a cut file.
    if (summary.too_large()) {
      body->clear();
      return kTooLargeStatus;
    }
    if (summary.redirect_refused()) {
      base::AgentLogPrintf("Fetch from %s%s:%d not followed: it redirects to another site\n",
                           site.https ? "https://" : "", base::LogSafe(site.host).c_str(),
                           site.port);
    }
    return status;
  };
}

std::function<bool(int socket_id)> DefaultConnectionLeaving() {
  return [](int socket_id) { return server::ConnectionLeaving(socket_id); };
}

std::function<void(int socket_id)> DefaultPermissionAsked() {
  return [](int socket_id) { server::NotePermissionAsked(socket_id); };
}

std::function<void()> DefaultSetTicketsOff() {
  // Tickets go off for the page that fetched one (its connection record),
  // not for every page's tests.
  return [] {};
}

}  // namespace ombrel::session
