#include "testserver/store_worker.h"

namespace ombrel::testserver {

StoreWorker::StoreWorker(asio::io_context& loop, std::unique_ptr<ReportStore> store)
    : loop_(loop), store_(std::move(store)), thread_([this] { Loop(); }) {}

StoreWorker::~StoreWorker() {
  Stop();
}

void StoreWorker::Push(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void StoreWorker::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped.swap(jobs_);
  }
  // What the jobs hold (the loop's connections among it) goes here, on the
  // thread that stops the server, while the loop is not running.
  dropped.clear();
}

void StoreWorker::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace ombrel::testserver
