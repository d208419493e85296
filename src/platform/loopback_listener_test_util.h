#pragma once

// For tests only: a stand-in server on 127.0.0.1 that hands every connection
// it accepts to a serve function.
#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.h"

namespace ombrel::platform::testing_support {

class LoopbackListener {
 public:
  // kOneAtATime serves the connections in turn on the accept thread;
  // kConcurrent gives each a thread of its own.
  enum class Mode { kOneAtATime, kConcurrent };
  // `stop` is set when the listener goes away; a serve function that may run
  // long watches it.
  using Serve = std::function<void(Socket& connection, std::atomic<bool>& stop)>;

  explicit LoopbackListener(Serve serve, Mode mode = Mode::kConcurrent)
      : serve_(std::move(serve)), mode_(mode) {
    socket_ = Socket::Open(Family::kIPv4, SocketType::kStream);
    socket_.SetReuseAddress(true);
    socket_.Bind(SockAddr::Loopback(Family::kIPv4, 0));
    socket_.Listen(64);
    if (auto local = socket_.LocalAddress()) port_ = local->port();
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // Stops and joins every thread.
  ~LoopbackListener() {
    stop_ = true;
    accept_.join();
    for (auto& w : workers_) w.join();
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      if (WaitReadable(socket_, 20) != 1) continue;
      Socket c = socket_.Accept();
      if (!c.valid()) continue;
      if (mode_ == Mode::kOneAtATime) {
        serve_(c, stop_);
      } else {
        workers_.emplace_back([this, conn = std::move(c)]() mutable { serve_(conn, stop_); });
      }
    }
  }

  Serve serve_;
  const Mode mode_;
  Socket socket_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;  // only the accept thread adds, until joined
  std::thread accept_;
};

}  // namespace ombrel::platform::testing_support
