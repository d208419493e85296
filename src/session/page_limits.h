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

// DHCP: DISCOVERs after the first, the wait for an offer after each (in
// seconds), and option codes to request (one length byte counts them).
inline constexpr int64_t kMaxDhcpRetries = 9;
inline constexpr int64_t kMaxDhcpWaitSeconds = 60;
inline constexpr int64_t kMaxDhcpOptionCodes = 255;
// Firewall test: port groups of one test, ports over all its groups (each
// asks the test server for a port and may wait a timeout), probes per port
// (each a socket at once), a group's timeout, and the length of a group's
// target, payload and expected-reply fields.
inline constexpr int64_t kMaxFirewallGroups = 64;
inline constexpr int64_t kMaxFirewallPorts = 1024;
inline constexpr int64_t kMaxFirewallProbesPerPort = 20;
inline constexpr int64_t kMaxFirewallTimeoutMs = 60'000;
inline constexpr int64_t kMaxFirewallFieldLength = 512;
// The UDP capacity test: packet size in bytes (one Ethernet frame), rates
// in kilobytes per second (8 Gbit/s), pre-test rounds, and the pause after a
// lossy stream.
inline constexpr int64_t kMaxCapacityPacketSize = 1472;
inline constexpr int64_t kMaxCapacityRate = 1'000'000;
inline constexpr int64_t kMaxCapacityRounds = 5;
inline constexpr int64_t kMaxCapacityLossWaitMs = 10'000;
// The delayed echo holds its connection's thread while it waits, so a longer
// delay is answered at once with nothing: a page that wants a longer pause
// asks again.
inline constexpr int64_t kMaxDelayedEchoMs = 10'000;
// Route: pings per hop (each is one echo request per TTL), the ping and hop
// time-outs, and the silent hops that end a trace.
inline constexpr int64_t kMaxRoutePingsPerHop = 100;
inline constexpr int64_t kMaxRouteTimeoutMs = 60'000;
inline constexpr int64_t kMaxRouteNullHops = 32;
// VoIP: packets per second of one line and of all lines together (every
// packet is one datagram on the line and one slot in memory), simulated
// lines, the packet size in bytes (one frame), the stream's seconds (the
// transfer bound above) and the jitter-buffer depth.
inline constexpr int64_t kMaxVoipPacketsPerSecond = 1000;
inline constexpr int64_t kMaxVoipTotalPacketsPerSecond = 10'000;
inline constexpr int64_t kMaxVoipLines = 100;
inline constexpr int64_t kMaxVoipPacketSize = 1468;
inline constexpr int64_t kMaxVoipSeconds = kMaxTestTimeMs / 1000;
inline constexpr int64_t kMaxVoipDiscardMs = 10'000;
inline constexpr int64_t kMaxVoipTextLength = 255;

// A page from a web site the user has not decided about waits this long for
// the user's answer, then is not permitted.
inline constexpr int64_t kConsentWaitMs = 120'000;
// Tests running at once for one web origin and for the whole agent: no site
// holds the agent for itself, and the machine's link is not cut in more
// pieces than a measurement can stand. A program without an Origin header
// counts against the agent's share only.
inline constexpr int kMaxTestsPerOrigin = 2;
inline constexpr int kMaxTestsPerAgent = 4;

}  // namespace ombrel::session::page_limits
