#pragma once

// Speed figures that both the speed engine and the report builder use.

#include <cstdint>
#include <span>

namespace ombrel::engine {

// One millisecond of a speed test that carried data: its offset from the
// session's data start and the bytes counted in it.
struct DataTime {
  uint32_t ms = 0;
  uint32_t bytes = 0;
  bool operator==(const DataTime&) const = default;
};

// SLA figures of a percentile table (entry p-1 for percentile p): the mean of
// the 5 %-step entries below and from the 70th percentile. Both 0 for a
// missing or too short table.
void SlaFromPercentiles(std::span<const int32_t> table, int* low, int* high);

// Line speed over route speed in tenths, 10 unless 0 < route < line.
int RouteRatio(int line_kbps, int route_kbps);
// Share of the line speed the route falls short of, per mille; 0 unless
// 0 < route < line.
int RouteShortfall(int line_kbps, int route_kbps);

}  // namespace ombrel::engine
