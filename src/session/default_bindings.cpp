#include "session/default_bindings.h"

#include "engine/core/http_client.h"
#include "engine/core/server_limits.h"
#include "server/listeners.h"

namespace ombrel::session {

namespace {

constexpr int kTooLargeStatus = 413;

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
    engine::HttpResponse summary;
    const int status = engine::HttpGet(host.c_str(), path.c_str(), CollectBody, body, 1, &summary,
                                       engine::server_limits::kMaxForwardedBody);
    // A file beyond its bound reaches the page as a failed fetch it can
    // name, never as a cut file.
    if (summary.too_large()) {
      body->clear();
      return kTooLargeStatus;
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
