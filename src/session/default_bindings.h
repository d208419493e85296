#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ombrel::session {

// The agent's own connections of the message handler: the listeners for
// outbound messages and the engine's HTTP client for requests to the page's
// site and the log server.
std::function<bool(std::string_view routed)> DefaultDeliver();
std::function<int(const std::string& host, const std::string& path, std::string* body)>
DefaultHttpGet();
std::function<void()> DefaultSetTicketsOff();
std::function<void(int socket_id)> DefaultPermissionAsked();
std::function<bool(int socket_id)> DefaultConnectionLeaving();

}  // namespace ombrel::session
