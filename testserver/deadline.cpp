#include "testserver/deadline.h"

#include <algorithm>
#include <utility>

namespace ombrel::testserver {

void Timekeeper::Recheck() {
  asio::post(io_, [this] {
    for (Deadline* d : deadlines_) d->Recheck();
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
    if (current && ec == asio::error::operation_aborted && recheck_id_ == id) {
      recheck_id_ = 0;
    } else if (!current || ec || keeper_.NowMs() >= deadline_ms_) {
      if (current) waiting_ = false;
      return handler(ec);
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
