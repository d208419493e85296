#pragma once

// The two stream sessions of the VoIP test against the server's VoIP ports:
// upstream (start, packets paced against the clock, then the arrival pages)
// and downstream (request, then the server's paced packets). Each runs on
// the calling thread with its own socket and stops early when `stop` is set.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/voip_wire.h"

namespace ombrel::engine::voip {

struct StreamPlan {
  std::string host;
  int port = 0;
  protocol::voip::SessionId id;
  uint32_t packets_per_second = 50;  // of all lines together, at least 1
  uint32_t seconds = 10;             // at least 1
  uint32_t packet_size = 160;        // clamped to the wire's bounds
  uint16_t priority = 0;
  // Waits of the session protocol, shortened by tests.
  int answer_timeout_ms = 5000;
  int attempts = 3;
  int settle_ms = 3000;  // after the last upstream packet, before the pages
};

// kRefused: the server said this address has used its share of it for now.
enum class StreamOutcome { kCompleted, kNotStarted, kNoPages, kSocketFailed, kStopped, kRefused };

struct StreamResult {
  StreamOutcome outcome = StreamOutcome::kNotStarted;
  // One entry per packet; arrivals kLost when a packet never came.
  std::vector<int32_t> sent_ms;
  std::vector<int32_t> received_ms;
  int32_t received = 0;
  uint32_t missing_page = 0;  // the result page that never came (kNoPages)
};

// Packets of the plan: packets per second x seconds, bounded by the wire.
uint32_t PacketsOf(const StreamPlan& plan);

StreamResult RunUpstream(const StreamPlan& plan, const std::atomic<int>& stop,
                         std::atomic<int>* percent);
StreamResult RunDownstream(const StreamPlan& plan, const std::atomic<int>& stop,
                           std::atomic<int>* percent);

}  // namespace ombrel::engine::voip
