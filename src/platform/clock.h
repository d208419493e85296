#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace ombrel::platform {

// Milliseconds on a monotonic clock. Every timing decision in the agent reads
// time through a Clock so that tests can drive it with a FakeClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() = 0;
  virtual void SleepMs(int64_t ms) = 0;
};

// The process clock (CLOCK_MONOTONIC).
Clock& SystemClock();

// Shorthands for the process clock.
int64_t NowMs();
int64_t NowUs();
void SleepMs(int64_t ms);
// Sleeps until NowUs() reads at least `us`; returns at once when it already
// does.
void SleepUntilUs(int64_t us);
// Sleeps until `due_us` or for `step_us`, whichever ends first, so that a
// thread pacing towards a distant time looks at its stop flag between steps.
// True once NowUs() has reached `due_us`.
bool SleepTowardUs(int64_t due_us, int64_t step_us);
// Lets the calling thread's sleeps end within a microsecond of their deadline
// instead of the kernel's default grouping of wake-ups (up to 50 us late); for
// threads that pace packets.
void UseFineTimerSlack();

// Milliseconds since the Unix epoch on the calendar clock, for time stamps a
// person reads; never for durations (it jumps when the clock is set).
int64_t UnixTimeMs();

// The calendar time of `unix_seconds` in the system's local time zone, as the
// zone is set now (a change of TZ counts from the next call). False when the
// time cannot be converted; `out` is then all zero.
bool LocalTime(int64_t unix_seconds, std::tm* out);
// The same in UTC, whatever the zone.
bool UtcTime(int64_t unix_seconds, std::tm* out);

// A clock that moves only when told to. SleepMs advances it, so code that waits
// in a loop finishes at once in tests.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_ms = 1'000'000) : now_(start_ms) {}
  int64_t NowMs() override { return now_.load(std::memory_order_acquire); }
  void SleepMs(int64_t ms) override { Advance(ms); }
  void Advance(int64_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }
  void Set(int64_t ms) { now_.store(ms, std::memory_order_release); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace ombrel::platform
