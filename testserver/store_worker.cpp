#include "testserver/store_worker.h"

#include <algorithm>

namespace ombrel::testserver {

StoreWorker::StoreWorker(asio::io_context& loop, std::unique_ptr<ReportStore> store,
                         bool group_commits)
    : loop_(loop),
      store_(std::move(store)),
      group_commits_(group_commits),
      thread_([this] { Loop(); }) {}

StoreWorker::~StoreWorker() {
  Stop();
}

void StoreWorker::Push(Job job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void StoreWorker::Stop() {
  std::deque<Job> dropped;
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
  std::vector<Job> group;
  std::vector<Deliver> results;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      const size_t n = group_commits_ ? std::min(jobs_.size(), kMaxGroup) : 1;
      for (size_t i = 0; i < n; ++i) {
        group.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
      }
    }
    // A group that cannot begin its transaction runs each job on its own.
    const bool grouped = group.size() > 1 && store_->BeginGroup();
    for (Job& job : group) results.push_back(job());
    const bool committed = !grouped || store_->CommitGroup();
    for (Deliver& deliver : results) deliver(committed);
    group.clear();
    results.clear();
  }
}

}  // namespace ombrel::testserver
