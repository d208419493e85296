#include "session/default_bindings.h"

#include "engine/core/http_client.h"
#include "server/listeners.h"

namespace ombrel::session {

namespace {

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
    return engine::HttpGet(host.c_str(), path.c_str(), CollectBody, body, 1, nullptr);
  };
}

std::function<void()> DefaultSetTicketsOff() {
  // Tickets go off for the page that fetched one (its connection record),
  // not for every page's tests.
  return [] {};
}

}  // namespace ombrel::session
