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

// The UDP capacity test: packet size in bytes (one Ethernet frame), rates
// in kilobytes per second (8 Gbit/s), pre-test rounds, and the pause after a
// lossy stream.
inline constexpr int64_t kMaxCapacityPacketSize = 1472;
inline constexpr int64_t kMaxCapacityRate = 1'000'000;
inline constexpr int64_t kMaxCapacityRounds = 5;
inline constexpr int64_t kMaxCapacityLossWaitMs = 10'000;

}  // namespace ombrel::session::page_limits
