#pragma once

// What the round trips measured beside a speed test's transfer come to: the
// delay of an idle line, the delay while it is full, and how many round trips
// a minute the full line still allows (responsiveness). Pure arithmetic over
// the samples; the prober (latency_probe.h) takes them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrel::engine {

// One probe: when it went out (engine clock, ms) and its round trip in
// microseconds, kLatencyLost when no answer came, kLatencyRefused when the
// server said it answers no more of this client's probes for now (neither a
// round trip nor a loss of the line).
inline constexpr int32_t kLatencyLost = -1;
inline constexpr int32_t kLatencyRefused = -2;
struct LatencySample {
  int64_t sent_ms = 0;
  int32_t rtt_us = -1;
  bool operator==(const LatencySample&) const = default;
};

// The p-th percentile (0..100) of the values, interpolated linearly between
// the two nearest ranks, so the 50th of an even count is the mean of the two
// middle values. Rounded to the nearest unit; none for no values.
std::optional<int64_t> Percentile(std::vector<int64_t> values, double p);

// Round trips per minute that a round trip of median_us allows:
// 60,000,000 / median_us, rounded. A median below a microsecond counts as
// one.
int64_t ResponsivenessRpm(int64_t median_us);

struct LatencyPoint {
  int32_t offset_ms = 0;  // from the start of the transfer
  int32_t rtt_us = -1;    // -1: lost
  bool operator==(const LatencyPoint&) const = default;
};

struct LatencyFigures {
  std::string method;  // "udp" or "tcp"
  int loaded_answered = 0;
  int loaded_lost = 0;
  int64_t loaded_median_us = 0;
  int64_t loaded_p90_us = 0;
  int idle_answered = 0;
  int64_t idle_median_us = -1;  // -1: no idle round trip was answered
  int64_t rpm = 0;
  // Every loaded probe, for a chart of the round trips over the transfer.
  std::vector<LatencyPoint> points;

  bool has_idle() const { return idle_median_us >= 0; }
  // How much the delay grew under load (negative when it did not); only
  // with an idle figure.
  int64_t increase_us() const { return loaded_median_us - idle_median_us; }
};

// The figures of one method. Loaded probes are those sent from transfer_from_ms
// to transfer_to_ms (engine clock); idle probes count whenever they were sent.
// Refused probes count in neither.
// None when no loaded probe was answered: without that there is nothing to
// tell.
std::optional<LatencyFigures> SummariseLatency(std::string method,
                                               std::span<const LatencySample> idle,
                                               std::span<const LatencySample> loaded,
                                               int64_t transfer_from_ms, int64_t transfer_to_ms);

// Milliseconds with one decimal ("203.4"), as reports and pages show a
// round trip.
std::string LatencyMs(int64_t us);

}  // namespace ombrel::engine
