#include "engine/speed/latency_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ombrel::engine {

std::optional<int64_t> Percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const double rank = std::clamp(p, 0.0, 100.0) / 100.0 * static_cast<double>(values.size() - 1);
  const size_t below = static_cast<size_t>(std::floor(rank));
  const size_t above = std::min(below + 1, values.size() - 1);
  const double fraction = rank - static_cast<double>(below);
  const double value = static_cast<double>(values[below]) +
                       fraction * static_cast<double>(values[above] - values[below]);
  return static_cast<int64_t>(std::llround(value));
}

int64_t ResponsivenessRpm(int64_t median_us) {
  const int64_t us = std::max<int64_t>(median_us, 1);
  return (60'000'000 + us / 2) / us;
}

std::optional<LatencyFigures> SummariseLatency(std::string method,
                                               std::span<const LatencySample> idle,
                                               std::span<const LatencySample> loaded,
                                               int64_t transfer_from_ms, int64_t transfer_to_ms) {
  LatencyFigures f;
  f.method = std::move(method);
  std::vector<int64_t> rtts;
  for (const LatencySample& s : loaded) {
    if (s.sent_ms < transfer_from_ms || s.sent_ms > transfer_to_ms) continue;
    if (s.rtt_us == kLatencyRefused) continue;
    f.points.push_back(
        {static_cast<int32_t>(std::min<int64_t>(s.sent_ms - transfer_from_ms, INT32_MAX)),
         s.rtt_us});
    if (s.rtt_us < 0) {
      ++f.loaded_lost;
    } else {
      rtts.push_back(s.rtt_us);
    }
  }
  if (rtts.empty()) return std::nullopt;
  f.loaded_answered = static_cast<int>(rtts.size());
  f.loaded_median_us = *Percentile(rtts, 50);
  f.loaded_p90_us = *Percentile(rtts, 90);
  f.rpm = ResponsivenessRpm(f.loaded_median_us);
  std::vector<int64_t> idle_rtts;
  for (const LatencySample& s : idle) {
    if (s.rtt_us >= 0) idle_rtts.push_back(s.rtt_us);
  }
  f.idle_answered = static_cast<int>(idle_rtts.size());
  f.idle_median_us = Percentile(idle_rtts, 50).value_or(-1);
  return f;
}

std::string LatencyMs(int64_t us) {
  char text[32];
  // Rounded in integers, halves away from zero: printf of us / 1000.0 would
  // round an exact half to even (0.25 to "0.2") and others by their binary
  // value.
  const int64_t tenths = us >= 0 ? (us + 50) / 100 : -((-us + 50) / 100);
  const int64_t whole = tenths / 10;
  const int64_t part = tenths % 10;
  snprintf(text, sizeof text, "%s%lld.%lld", tenths < 0 && whole == 0 ? "-" : "",
           static_cast<long long>(whole), static_cast<long long>(part < 0 ? -part : part));
  return text;
}

}  // namespace ombrel::engine
