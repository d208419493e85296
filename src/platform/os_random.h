#pragma once

#include <cstddef>

namespace ombrel::platform {

// Fills `out` with `size` bytes from the operating system's random source,
// fit for secret keys. False when the source did not give them all.
bool ReadOsRandom(void* out, size_t size);

}  // namespace ombrel::platform
