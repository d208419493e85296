#pragma once

// The one clock behind every wait and time stamp of the engine. Tests put a
// platform::FakeClock here to step time.

#include "platform/clock.h"

namespace ombrel::engine {

platform::Clock& EngineClock();
// null restores the system clock. The clock must outlive its use.
void SetEngineClock(platform::Clock* clock);

}  // namespace ombrel::engine
