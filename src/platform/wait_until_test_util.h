#pragma once

// For tests only: waiting on the real clock for something another thread or
// process brings about, bounded so that a test that breaks fails instead of
// hanging.

#include <cstdint>

#include "platform/clock.h"

namespace ombrel::platform::testing_support {

// Polls `done` every millisecond until it holds; false when it still does not
// after timeout_ms.
template <typename Done>
bool WaitUntil(Done done, int timeout_ms = 3000) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (!done()) {
    if (NowMs() >= deadline) return false;
    SleepMs(1);
  }
  return true;
}

}  // namespace ombrel::platform::testing_support
