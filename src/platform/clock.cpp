#include "platform/clock.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

namespace ombrel::platform {
namespace {

class MonotonicClock final : public Clock {
 public:
  int64_t NowMs() override { return platform::NowMs(); }
  void SleepMs(int64_t ms) override { platform::SleepMs(ms); }
};

}  // namespace

Clock& SystemClock() {
  static MonotonicClock clock;
  return clock;
}

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int64_t NowMs() {
  return NowUs() / 1000;
}

void SleepMs(int64_t ms) {
  if (ms <= 0) return;
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void SleepUntilUs(int64_t us) {
  if (us <= 0) return;
  const timespec until{static_cast<time_t>(us / 1'000'000),
                       static_cast<long>((us % 1'000'000) * 1000)};
  // An absolute deadline: an interruption resumes towards the same time.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

bool SleepTowardUs(int64_t due_us, int64_t step_us) {
  const int64_t now = NowUs();
  if (due_us - now > step_us) {
    SleepUntilUs(now + step_us);
    return false;
  }
  SleepUntilUs(due_us);
  return true;
}

void UseFineTimerSlack() {
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
}

bool LocalTime(int64_t unix_seconds, std::tm* out) {
  *out = std::tm{};
  const time_t when = static_cast<time_t>(unix_seconds);
  // localtime_r need not read TZ again by itself.
  tzset();
  if (localtime_r(&when, out) == nullptr) {
    *out = std::tm{};
    return false;
  }
  return true;
}

int64_t UnixTimeMs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

bool UtcTime(int64_t unix_seconds, std::tm* out) {
  *out = std::tm{};
  const time_t when = static_cast<time_t>(unix_seconds);
  if (gmtime_r(&when, out) == nullptr) {
    *out = std::tm{};
    return false;
  }
  return true;
}

}  // namespace ombrel::platform
