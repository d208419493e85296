#include "engine/speed/speed_figures.h"

#include <cstdint>

namespace ombrel::engine {

void SlaFromPercentiles(std::span<const int32_t> table, int* low, int* high) {
  *low = 0;
  *high = 0;
  const int count = static_cast<int>(table.size());
  if (count <= 4) return;
  int64_t high_sum = 0;
  int64_t low_sum = 0;
  int high_n = 0;
  int low_n = 0;
  for (int p = 5; p <= count; p += 5) {
    if (p < 70) {
      high_sum += table[p - 1];
      ++high_n;
    } else {
      low_sum += table[p - 1];
      ++low_n;
    }
  }
  if (high_n > 0) *high = static_cast<int>(high_sum / high_n);
  if (low_n > 0) *low = static_cast<int>(low_sum / low_n);
}

int RouteRatio(int line_kbps, int route_kbps) {
  if (route_kbps <= 0 || route_kbps >= line_kbps) return 10;
  return static_cast<int>((int64_t{line_kbps} * 10 + route_kbps / 2) / route_kbps);
}

int RouteShortfall(int line_kbps, int route_kbps) {
  if (route_kbps <= 0 || route_kbps >= line_kbps) return 0;
  return static_cast<int>((int64_t{line_kbps - route_kbps} * 1000 + line_kbps / 2) / line_kbps);
}

}  // namespace ombrel::engine
