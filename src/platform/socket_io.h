#pragma once

#include <cstddef>

#include "platform/socket.h"

namespace ombrel::platform {

// One send that never blocks, whatever the descriptor's mode, and never raises
// SIGPIPE. Returns the bytes queued, or -1 (LastSocketError() tells why; a full
// buffer is a would-block error).
long SendNoWait(NativeSocket fd, const void* data, size_t length);

// One receive that never blocks, whatever the descriptor's mode. Returns the
// bytes read, 0 when the peer closed, or -1 (a would-block error when nothing
// is queued).
long RecvNoWait(NativeSocket fd, void* data, size_t length);

}  // namespace ombrel::platform
