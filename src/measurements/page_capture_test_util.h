#pragma once

// A page's request for a test, from page 5 of a handler whose messages to the
// page are collected in `sent` (without their routing prefix); the handler
// fetches nothing and takes no tickets.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "session/page_commands.h"

namespace ombrel::measurements {

inline session::TestRequest CollectingRequest(const std::string& query, std::mutex& mutex,
                                              std::vector<std::string>& sent,
                                              platform::Clock* clock = nullptr) {
  session::SessionSettings settings;
  settings.clock = clock;
  settings.deliver = [&mutex, &sent](std::string_view routed) {
    std::lock_guard lock(mutex);
    sent.emplace_back(routed.substr(routed.find('>') + 1));
    return true;
  };
  settings.http_get = [](const std::string&, const std::string&, std::string*) { return 0; };
  settings.set_tickets_off = [] {};
  session::TestRequest request;
  request.owner = std::make_shared<session::QLNTestInstance>(std::move(settings));
  request.socket_id = 5;
  request.request_text = "!!01010000000012020020" + query;
  return request;
}

}  // namespace ombrel::measurements
