#pragma once

// Waiting on many sockets at once for different things.

#include <cstdint>
#include <vector>

#include "platform/socket.h"

namespace ombrel::platform {

// Waits until at least one descriptor is ready for what is asked of it:
// writable where want_write[i] is 1, readable otherwise (a failure counts as
// ready either way). (*ready)[i] becomes 1 for each ready one. Returns the
// number ready, 0 on timeout, -1 on error.
int WaitReadySet(const std::vector<NativeSocket>& fds, const std::vector<uint8_t>& want_write,
                 int timeout_ms, std::vector<uint8_t>* ready);

}  // namespace ombrel::platform
