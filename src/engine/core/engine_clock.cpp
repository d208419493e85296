#include "engine/core/engine_clock.h"

#include <atomic>

namespace ombrel::engine {

namespace {
std::atomic<platform::Clock*> g_clock{nullptr};
}  // namespace

platform::Clock& EngineClock() {
  platform::Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : platform::SystemClock();
}

void SetEngineClock(platform::Clock* clock) {
  g_clock.store(clock, std::memory_order_release);
}

}  // namespace ombrel::engine
