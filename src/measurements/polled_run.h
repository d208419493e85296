#pragma once

// The run thread of a test object that drives its engines from a thread of its
// own. That thread sends nothing before the base has sent the start message:
// it first waits for the base's first poll, which follows that message. A stop
// wakes the wait and stays set for the run's loops to read.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ombrel::measurements {

class PolledRun {
 public:
  PolledRun() = default;
  PolledRun(const PolledRun&) = delete;
  PolledRun& operator=(const PolledRun&) = delete;
  // Stops and joins; an owner whose engines block the run stops them first
  // (RequestStop, terminate the engines, then Join).
  ~PolledRun();

  // Puts `*state` in testing and starts `body`. When no thread can be made,
  // `*state` becomes failed and the error is returned; 0 otherwise.
  int Start(std::atomic<int>* state, std::function<void()> body);
  // From the base's polls: the first one lets the run go on.
  void Polled();
  // On the run thread: returns once the base has polled or a stop came.
  void WaitForFirstPoll();
  void RequestStop();
  bool stopping() const { return stop_.load(); }
  // Waits for the run to end; nothing when it never started or was joined.
  // Never from the run thread itself.
  void Join();

 private:
  std::mutex mutex_;
  std::condition_variable polled_cv_;
  bool polled_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ombrel::measurements
