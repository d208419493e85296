#include "testserver/deadline.h"

#include <algorithm>
#include <utility>

namespace ombrel::testserver {

void Timekeeper::Recheck(std::function<void()> done) {
  asio::post(io_, [this, done = std::move(done)] {
    for (Deadline* d : deadlines_) d->Recheck();
    // After the completions of the waits just cancelled, so after every
    // handler of a deadline that has passed.
    if (done) asio::post(io_, done);
  });
}

Deadline::Deadline(Timekeeper& keeper) : keeper_(keeper), timer_(keeper.io()) {
  keeper_.deadlines_.insert(this);
}

Deadline::~Deadline() {
  keeper_.deadlines_.erase(this);
}

void Deadline::expires_after(std::chrono::milliseconds ms) {
  // The wait in progress, if any, ends as aborted, even with a recheck
  // already on its way.
  recheck_id_ = 0;
  waiting_ = false;
  deadline_ms_ = keeper_.NowMs() + ms.count();
  timer_.expires_after(ms);
}

void Deadline::async_wait(std::function<void(const asio::error_code&)> handler) {
  Wait(++wait_id_, std::move(handler));
}

void Deadline::cancel() {
  recheck_id_ = 0;
  waiting_ = false;
  timer_.cancel();
}

void Deadline::Wait(uint64_t id, std::function<void(const asio::error_code&)> handler) {
  waiting_ = true;
  timer_.async_wait([this, id, handler = std::move(handler)](const asio::error_code& ec) mutable {
    // The handler keeps this deadline's owner, and so this deadline, alive.
    const bool current = id == wait_id_;
    asio::error_code result = ec;
    if (current && ec == asio::error::operation_aborted && recheck_id_ == id) {
      // Looked at again because the clock moved: a deadline now passed fires
      // here, before anything posted after the recheck runs.
      recheck_id_ = 0;
      result = asio::error_code();
    }
    if (!current || result || keeper_.NowMs() >= deadline_ms_) {
      if (current) waiting_ = false;
      return handler(result);
    }
    // The clock has not reached the deadline yet (a stepped clock, or one
    // that was just moved): wait for what is left.
    timer_.expires_after(
        std::chrono::milliseconds(std::max<int64_t>(0, deadline_ms_ - keeper_.NowMs())));
    Wait(id, std::move(handler));
  });
}

void Deadline::Recheck() {
  if (!waiting_) return;
  recheck_id_ = wait_id_;
  timer_.cancel();
}

}  // namespace ombrel::testserver
