#pragma once

// Timers that read the server's clock. A Deadline behaves like an asio timer
// (expires_after, async_wait, cancel; a replaced or cancelled wait completes
// with operation_aborted), but it fires only once the server's clock has
// reached its time. With the system clock that is the ordinary timer; with a
// clock a test steps, a wait ends when the test has moved the clock past it
// and called Timekeeper::Recheck.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>

#include "platform/clock.h"

namespace ombrel::testserver {

class Deadline;

// One per server, used on its event loop thread only (Recheck excepted).
class Timekeeper {
 public:
  Timekeeper(asio::io_context& io, platform::Clock& clock) : io_(io), clock_(clock) {}
  Timekeeper(const Timekeeper&) = delete;
  Timekeeper& operator=(const Timekeeper&) = delete;

  asio::io_context& io() { return io_; }
  platform::Clock& clock() { return clock_; }
  int64_t NowMs() { return clock_.NowMs(); }
  // Every waiting deadline looks at the clock again; callable from any thread.
  // `done` runs on the loop once the handlers of the deadlines that have
  // passed have run.
  void Recheck(std::function<void()> done = nullptr);

 private:
  friend class Deadline;
  asio::io_context& io_;
  platform::Clock& clock_;
  std::set<Deadline*> deadlines_;
};

class Deadline {
 public:
  explicit Deadline(Timekeeper& keeper);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void expires_after(std::chrono::milliseconds ms);
  // `handler` must keep the owner of this deadline alive until it runs.
  void async_wait(std::function<void(const asio::error_code&)> handler);
  void cancel();

 private:
  friend class Timekeeper;
  void Wait(uint64_t id, std::function<void(const asio::error_code&)> handler);
  void Recheck();

  Timekeeper& keeper_;
  asio::steady_timer timer_;
  int64_t deadline_ms_ = 0;
  uint64_t wait_id_ = 0;     // the wait in progress
  uint64_t recheck_id_ = 0;  // the wait cancelled only to look at the clock again
  bool waiting_ = false;
};

}  // namespace ombrel::testserver
