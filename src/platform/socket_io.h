#pragma once

#include <cstddef>

namespace ombrel::platform {

// One send that never blocks, whatever the descriptor's mode, and never raises
// SIGPIPE. Returns the bytes queued, or -1 (LastSocketError() tells why; a full
// buffer is a would-block error).
long SendNoWait(int fd, const void* data, size_t length);

}  // namespace ombrel::platform
