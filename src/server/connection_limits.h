#pragma once

// What any local client may hold of the agent before, and after, it has
// become a page. Every web page the user opens can reach the loopback
// listeners, so connections, their idle time and the bytes of unfinished
// messages are bounded here, in one place.

#include <cstddef>
#include <cstdint>

namespace ombrel::server::connection_limits {

// Open browser connections over all listeners; one more is refused at accept
// (a plain listener answers 503 first).
inline constexpr int kMaxConnections = 64;
// Open connections of one web origin (by the Origin header of the upgrade);
// one more is refused (429) instead of upgraded. A program that sends no
// Origin header counts against the overall cap only.
inline constexpr int kMaxConnectionsPerOrigin = 16;
// A page's connection (one with an Origin header) that has not asked for
// the site permission by then is closed: it only holds a place.
inline constexpr int64_t kPermissionAskLimitMs = 30'000;
// A connection must have sent its whole upgrade request within this time.
inline constexpr int64_t kRequestHeaderLimitMs = 10'000;
// An open WebSocket that sends nothing for this long is closed. Longer than
// any test a page may ask for, which the page watches without a word.
inline constexpr int64_t kIdleLimitMs = 600'000;
// One message, in one frame or many, may be this long...
inline constexpr size_t kMaxAssembledMessage = 1 << 20;
// ...and all unfinished messages together this many bytes.
inline constexpr size_t kMaxAssembledTotal = 8u << 20;

}  // namespace ombrel::server::connection_limits
