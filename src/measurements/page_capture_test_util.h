#pragma once

// What the measurements' tests share: a page's request whose messages are
// collected, and a clock for a run thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "session/page_commands.h"

namespace ombrel::measurements {

// A page's request for a test, from page 5 of a handler whose messages to the
// page are collected in `sent` (without their routing prefix); the handler
// fetches nothing and takes no tickets.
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

// Simulated time for a run thread that polls its engine: each sleep moves the
// clock on at once but gives up the processor for a moment of real time, so
// that the engine's own thread keeps up with the polls.
class YieldingClock final : public platform::Clock {
 public:
  int64_t NowMs() override { return now_.load(); }
  void SleepMs(int64_t ms) override {
    now_ += ms;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

 private:
  std::atomic<int64_t> now_{1'000'000};
};

}  // namespace ombrel::measurements
