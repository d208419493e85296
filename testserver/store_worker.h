#pragma once

// Work on the report store away from the event loop: a thread with a
// connection of its own, whose results come back to the loop as handlers. A
// report of megabytes read or written, or a commit waiting for the disk, then
// holds up no other connection.

#include <asio.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "testserver/report_store.h"

namespace ombrel::testserver {

class StoreWorker {
 public:
  // With `group_commits`, the jobs waiting when the worker turns to them (up
  // to kMaxGroup) run in one transaction, committed with one sync before any
  // of their results goes back; without, each job is on its own.
  static constexpr size_t kMaxGroup = 64;
  StoreWorker(asio::io_context& loop, std::unique_ptr<ReportStore> store,
              bool group_commits = false);
  ~StoreWorker();
  StoreWorker(const StoreWorker&) = delete;
  StoreWorker& operator=(const StoreWorker&) = delete;

  // Runs `work` with the store on the worker's thread, then `done` with its
  // result on the loop: nullopt when `work` threw (out of memory, say). `work`
  // runs on another thread: it may only use what it holds itself. Jobs run
  // one at a time, in the order given.
  // In a group whose commit fails, every job's result is nullopt.
  template <typename Work, typename Done>
  void Run(Work work, Done done) {
    Push([this, work = std::move(work), done = std::move(done)]() mutable -> Deliver {
      std::optional<decltype(work(*store_))> result;
      try {
        result.emplace(work(*store_));
      } catch (const std::exception&) {
        result.reset();
      }
      // `done` goes to the loop in any case: what it holds belongs there.
      return [this, done = std::move(done), result = std::move(result)](bool committed) mutable {
        if (!committed) result.reset();
        asio::post(loop_, [done = std::move(done), result = std::move(result)]() mutable {
          done(std::move(result));
        });
      };
    });
  }

  // Ends the thread after the job it is running. Jobs not begun are dropped
  // here, on the caller's thread, never having run: a report not stored was
  // never acknowledged either.
  void Stop();

 private:
  // A job does its work and gives back what hands its result to the loop,
  // told whether the work was committed.
  using Deliver = std::function<void(bool committed)>;
  using Job = std::function<Deliver()>;

  void Push(Job job);
  void Loop();

  asio::io_context& loop_;
  std::unique_ptr<ReportStore> store_;
  const bool group_commits_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace ombrel::testserver
