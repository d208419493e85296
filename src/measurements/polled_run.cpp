#include "measurements/polled_run.h"

#include "engine/core/handle.h"

namespace ombrel::measurements {

PolledRun::~PolledRun() {
  RequestStop();
  Join();
}

int PolledRun::Start(std::atomic<int>* state, std::function<void()> body) {
  state->store(engine::kStateTesting);
  if (engine::LaunchWorker(&thread_, nullptr, std::move(body))) return 0;
  state->store(engine::kStateFailed);
  return engine::kErrThreadStart;
}

void PolledRun::Polled() {
  std::lock_guard lock(mutex_);
  if (!polled_) {
    polled_ = true;
    polled_cv_.notify_all();
  }
}

void PolledRun::WaitForFirstPoll() {
  std::unique_lock lock(mutex_);
  polled_cv_.wait(lock, [this] { return polled_ || stop_.load(); });
}

void PolledRun::RequestStop() {
  {
    // Under the lock, so that a run between its check and its wait still
    // sees the notification.
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  polled_cv_.notify_all();
}

void PolledRun::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace ombrel::measurements
