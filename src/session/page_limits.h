#pragma once

// What a page may ask of one measurement. The page is whatever web site the
// user has open, so every duration, count and size it names is checked
// against these before anything is allocated, started or waited for; a
// request beyond them fails with the invalid-parameters error instead of
// being trimmed behind the page's back. Every kind reads its limits here.

#include <cstdint>

namespace ombrel::session::page_limits {

// One direction's transfer, in milliseconds.
inline constexpr int64_t kMaxTestTimeMs = 120'000;
// Timed connects in one RTT series.
inline constexpr int64_t kMaxRttCount = 100;
// Parallel TCP sessions of one direction (the demo page offers as many).
inline constexpr int64_t kMaxSessions = 64;
// Socket buffer sizes the page may ask for, in bytes.
inline constexpr int64_t kMaxSocketBuffer = 16 * 1024 * 1024;

// Route: pings per hop (each is one echo request per TTL), the ping and hop
// time-outs, and the silent hops that end a trace.
inline constexpr int64_t kMaxRoutePingsPerHop = 100;
inline constexpr int64_t kMaxRouteTimeoutMs = 60'000;
inline constexpr int64_t kMaxRouteNullHops = 32;

}  // namespace ombrel::session::page_limits
