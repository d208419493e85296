#include "engine/speed/analysis.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>

#include "engine/core/engine_log.h"

namespace ombrel::engine {

namespace {

constexpr uint32_t kIntMax = 2'147'483'647u;

uint32_t HalfUp(uint32_t v) {
  return v / 2 + (v & 1u);
}
uint64_t HalfUp64(uint64_t v) {
  return v / 2 + (v & 1u);
}

int ClampInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

uint32_t RoundDiv(uint32_t a, uint32_t b, uint32_t c) {
  if (b == 0) {
    if (c == 0) return kIntMax;
    return static_cast<uint32_t>((uint64_t{a} + c / 2) / c);
  }
  const uint32_t limit = kIntMax / b;
  // a > 1 keeps the loop finite for a multiplier so large that no a fits.
  while (a >= limit && a > 1) {
    a = HalfUp(a);
    c = HalfUp(c);
  }
  if (c == 0) return limit;
  const uint64_t product = uint64_t{a} * b;
  return static_cast<uint32_t>((product + c / 2) / c);
}

int EstimateSessions(int line_kbps, int achieved_kbps) {
  if (achieved_kbps <= 0) return 1;
  int64_t count = (int64_t{line_kbps} + achieved_kbps) / achieved_kbps;
  count += count / 3;
  if (count <= 0) count = 1;
  return static_cast<int>(std::min<int64_t>(count, kMaxEstimatedSessions));
}

std::vector<DataTime> BuildDataTimes(std::span<const uint32_t> per_ms) {
  std::vector<DataTime> out;
  for (size_t i = 0; i < per_ms.size(); ++i) {
    if (per_ms[i] != 0) out.push_back({static_cast<uint32_t>(i), per_ms[i]});
  }
  return out;
}

int SelectDataTimes(std::span<const DataTime> list, int* test_length, bool stopped) {
  const int n = static_cast<int>(list.size());
  if (n == 0) return 0;
  const int64_t first = list.front().ms;
  const int64_t last = list.back().ms;
  LogPrintf("Selecting from %d DataTimes between %d and %d\n", n, static_cast<int>(first),
            static_cast<int>(last));
  int64_t length = *test_length;
  if (stopped && last - first < length) {
    length = last - first;
    *test_length = static_cast<int>(length);
  }
  int k = (last - first <= length) ? n : n - 1;
  while (k > 4 && static_cast<int64_t>(list[k - 2].ms) - first > length) --k;
  LogPrintf("Chosen %d DataTimes between %d and %d\n", k, static_cast<int>(first),
            static_cast<int>(list[k - 1].ms));
  return k;
}

int CalcAchievedBandwidth(std::span<const DataTime> list, int* test_length, bool stopped) {
  LogPrintf("Calculating Achieved bandwidth from DataTimes\n");
  const int k = SelectDataTimes(list, test_length, stopped);
  int result = 0;
  if (k > 0) {
    uint64_t bytes = 0;
    for (int i = 0; i < k; ++i) bytes += list[i].bytes;
    const int64_t first = list[0].ms;
    const int64_t last = list[k - 1].ms;
    const int64_t span = std::max<int64_t>(*test_length, last - first);
    if (last != first && span > 0) result = ClampInt(static_cast<int64_t>(bytes * 8 / span));
  }
  if (result != 0) {
    LogPrintf("Achieved bandwidth is %dKbps\n", result);
  } else {
    LogPrintf("Failed to calculate bandwidth\n");
  }
  return result;
}

int CalcQos(std::span<const DataTime> list, int test_length, int intervals) {
  uint32_t first = 0;
  uint32_t last = 0;
  for (const DataTime& d : list) {
    if (d.ms == 0) continue;
    if (first == 0) first = d.ms;
    last = d.ms;
  }
  int64_t span = static_cast<int64_t>(last) - first;
  if (span < test_length) span = test_length;
  if (span <= 0 || intervals <= 0) return -1;
  const uint32_t width = static_cast<uint32_t>(span / intervals);

  uint64_t smallest = UINT64_MAX;
  uint64_t largest = 0;
  for (int i = 0; i < intervals; ++i) {
    const uint32_t start = first + static_cast<uint32_t>(i) * width;
    const uint32_t end = start + width - 1;
    uint64_t bytes = 0;
    for (const DataTime& d : list) {
      if (start <= d.ms && d.ms <= end) bytes += d.bytes;
    }
    uint32_t kbps = 0;
    if (width > 0) {
      uint64_t b = bytes;
      uint64_t w = width;
      while (b > 268'435'454u) {
        b = HalfUp64(b);
        w = HalfUp64(w);
      }
      kbps = static_cast<uint32_t>((w / 2 + b * 8) / w);
    }
    LogPrintf("[%4d,%4d] = %lld bytes (%dKbps)\n", static_cast<int>(start - first),
              static_cast<int>(end - first), static_cast<long long>(bytes), static_cast<int>(kbps));
    smallest = std::min(smallest, bytes);
    largest = std::max(largest, bytes);
  }
  if (largest == 0) return -1;
  uint64_t s = smallest;
  uint64_t l = largest;
  while (s >= 2'147'483u) {
    s = HalfUp64(s);
    l = HalfUp64(l);
  }
  const uint32_t qos = static_cast<uint32_t>((s * 1000 + l / 2) / l);
  LogPrintf("Qos = %u.%u%% [%lld/%lld]\n", qos / 10, qos % 10, static_cast<long long>(smallest),
            static_cast<long long>(largest));
  return static_cast<int>(qos);
}

namespace {

// Gaps in ms between consecutive entries that carried bytes.
template <typename F>
void ForEachGap(std::span<const DataTime> list, F&& f) {
  bool have_prev = false;
  uint32_t prev = 0;
  for (const DataTime& d : list) {
    if (d.bytes == 0) continue;
    if (have_prev) f(static_cast<int64_t>(d.ms) - prev, d);
    prev = d.ms;
    have_prev = true;
  }
}

}  // namespace

int CalcMaxPause(std::span<const DataTime> list) {
  int64_t best = -1;
  ForEachGap(list, [&](int64_t gap, const DataTime&) { best = std::max(best, gap); });
  return ClampInt(best);
}

int CalcAveragePause(std::span<const DataTime> list) {
  int64_t sum = 0;
  int64_t count = 0;
  ForEachGap(list, [&](int64_t gap, const DataTime&) {
    sum += gap;
    ++count;
  });
  return count == 0 ? ClampInt(sum) : ClampInt(sum / count);
}

namespace {

struct PauseNode {
  int64_t bytes = 0;
  int occurrences = 0;
};

struct RangeSum {
  int64_t bytes = 0;
  int64_t time = 0;
  int samples = 0;
};

template <typename Pred>
RangeSum SumNodes(const std::map<int64_t, PauseNode>& nodes, Pred&& in_range) {
  RangeSum r;
  for (const auto& [gap, node] : nodes) {
    if (!in_range(gap)) continue;
    r.bytes += node.bytes;
    r.time += gap * node.occurrences;
    r.samples += node.occurrences;
  }
  return r;
}

}  // namespace

int CalcLineSpeed(std::span<const DataTime> list, int achieved_kbps) {
  std::map<int64_t, PauseNode> nodes;  // ordered by gap
  ForEachGap(list, [&](int64_t gap, const DataTime& d) {
    PauseNode& n = nodes[gap];
    n.bytes += d.bytes;
    ++n.occurrences;
  });

  int total_n = 0;
  int64_t total_bytes = 0;
  int64_t weighted_sum = 0;
  int64_t best_weight = -1;
  int64_t weighted_mode_gap = 0;
  for (const auto& [gap, node] : nodes) {
    total_n += node.occurrences;
    total_bytes += node.bytes;
    weighted_sum += gap * node.occurrences;
    const int64_t weight = int64_t{node.occurrences} * 1000 / std::max<int64_t>(gap, 5);
    if (weight > best_weight) {  // strict: the smaller gap wins a tie
      best_weight = weight;
      weighted_mode_gap = gap;
    }
  }
  if (total_n == 0) {
    LogPrintf("Insufficient data to estimate line speed\n");
    return 0;
  }
  const int64_t average_gap = weighted_sum / total_n;

  int64_t mode_gap = 0;
  int64_t mode_figure = 0;
  if (nodes[weighted_mode_gap].occurrences >= 4) {
    mode_gap = weighted_mode_gap;
    mode_figure = best_weight;
    LogPrintf("Weighted modal pause is %dms, count %d\n", static_cast<int>(mode_gap),
              nodes[weighted_mode_gap].occurrences);
  } else {
    int64_t best_sum = -1;
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
      const int64_t window = std::max<int64_t>(it->first / 4 + 1, 3);
      int64_t sum = 0;
      for (auto jt = it; jt != nodes.end() && jt->first - it->first <= window; ++jt) {
        sum += jt->second.occurrences;
      }
      if (sum > best_sum) {
        best_sum = sum;
        mode_gap = it->first;
      }
    }
    mode_figure = best_sum;
    LogPrintf("Unweighted modal pause is %dms, count %d\n", static_cast<int>(mode_gap),
              static_cast<int>(best_sum));
  }

  LogPrintf("Pause frequencies\n");
  for (const auto& [gap, node] : nodes) {
    std::string bar(static_cast<size_t>(int64_t{node.occurrences} * 20 / total_n), '#');
    LogPrintf("%4dms | %3d | (%6lldbytes)%s\n", static_cast<int>(gap), node.occurrences,
              static_cast<long long>(node.bytes), bar.c_str());
  }

  int64_t speed = -1;
  bool need_average = true;
  if (mode_figure < 4) {
    LogPrintf("Could not establish most likely pause\n");
  } else {
    const int64_t p = mode_gap;
    const int64_t lo = p - p / 4 - 1;
    const int64_t hi = p + p / 4 + 1;
    LogPrintf("Most likely pause is %dms\n", static_cast<int>(p));
    LogPrintf("Considering pauses between %dms and %dms...\n", static_cast<int>(lo),
              static_cast<int>(hi));
    const RangeSum r = SumNodes(nodes, [&](int64_t gap) { return lo <= gap && gap <= hi; });
    if (r.samples > total_n / 8) {
      speed = r.time > 0 ? r.bytes * 8 / r.time : 0;
      LogPrintf(
          "MaxLineSpeedKbps = %d (Data=%lld of %lld, Time=%d (%d of %d samples considered))\n",
          ClampInt(speed), static_cast<long long>(r.bytes), static_cast<long long>(total_bytes),
          ClampInt(r.time), r.samples, total_n);
      need_average = speed <= 0;
    } else {
      LogPrintf("Insufficient valid samples (%d of %d)\n", r.samples, total_n);
    }
  }
  if (need_average) {
    LogPrintf("Estimating line speed from average pause [%d]\n", static_cast<int>(average_gap));
    const RangeSum r = SumNodes(nodes, [&](int64_t gap) { return gap <= 2 * average_gap; });
    speed = r.time > 0 ? r.bytes * 8 / r.time : 0;
    LogPrintf("MaxLineSpeedKbps = %d (Data=%lld, Time=%d (%d of %d samples considered))\n",
              ClampInt(speed), static_cast<long long>(r.bytes), ClampInt(r.time), r.samples,
              total_n);
  }
  if (speed > 0 && speed < achieved_kbps) speed = achieved_kbps;
  return speed < 0 ? 0 : ClampInt(speed);
}

bool CalcPercentiles(std::span<const DataTime> list, int asked, int mbps_threshold,
                     PercentileResult* out) {
  if (asked == 0 && mbps_threshold <= 0) return false;
  LogPrintf("\nCalculating percentile speeds\n");

  // Rate (bytes per ms) -> time spent at it, fastest first.
  std::map<uint32_t, int64_t, std::greater<>> rates;
  int64_t total_time = 0;
  ForEachGap(list, [&](int64_t gap, const DataTime& d) {
    const uint32_t rate = gap > 1 ? static_cast<uint32_t>(d.bytes / gap) : d.bytes;
    rates[rate] += gap;
    total_time += gap;
  });

  std::vector<int32_t> table(100, 0);
  for (int p = 1; p <= 100; ++p) {
    const int64_t target = total_time * p / 100;
    int64_t taken = 0;
    int64_t weighted = 0;
    for (const auto& [rate, time] : rates) {
      if (taken >= target) break;
      const int64_t take = std::min(time, target - taken);
      weighted += int64_t{rate} * take;
      taken += take;
    }
    table[p - 1] = taken == 0 ? 0 : ClampInt(weighted * 8 / taken);
  }
  for (int p = 5; p <= 100; p += 5) {
    LogPrintf("Speed at %d percentile = %d Kbps\n", p, table[p - 1]);
  }
  int64_t high = 0;
  for (int p = 5; p <= 65; p += 5) high += table[p - 1];
  int64_t low = 0;
  for (int p = 70; p <= 100; p += 5) low += table[p - 1];
  out->sla_high = ClampInt(high / 13);
  out->sla_low = ClampInt(low / 7);
  if (out->sla_high != 0) LogPrintf("SLA High Bandwidth = %dKbps\n", out->sla_high);
  if (out->sla_low != 0) LogPrintf("SLA Low Bandwidth = %dKbps\n", out->sla_low);

  if (asked >= 1 && asked <= 100) {
    out->reported = asked;
    out->speed = table[asked - 1];
  } else if (asked <= 0 && mbps_threshold > 0) {
    const int64_t t = int64_t{mbps_threshold} * 1000;
    out->reported = 1;
    out->speed = table[0];
    for (int p = 100; p >= 1; --p) {
      if (table[p - 1] >= t) {
        out->reported = p;
        out->speed = ClampInt(t);
        break;
      }
    }
  }
  out->table = std::move(table);
  return true;
}

void LogSpeedAnalysis(std::span<const DataTime> list, int /*achieved_kbps*/, const char* label) {
  LogPrintf("\nSpeed analysis - (%s)\n--------------\n", label);

  struct Bucket {
    int samples = 0;
    double rate_sum = 0;
    int64_t time = 0;
  };
  Bucket buckets[9];
  int64_t total_time = 0;

  // Entries of equal ms form one group; a DataTimes list has one entry per ms.
  bool have_prev = false;
  uint32_t prev_ms = 0;
  size_t i = 0;
  while (i < list.size()) {
    const uint32_t ms = list[i].ms;
    double bytes = 0;
    while (i < list.size() && list[i].ms == ms) bytes += list[i++].bytes;
    if (have_prev) {
      const double interval = static_cast<double>(ms) - prev_ms;
      if (interval > 0) {
        const double rate = bytes * 8 * 1000 / interval;
        for (int b = 0; b < 9; ++b) {
          if (rate <= static_cast<double>(kSpeedBucketBounds[b])) {
            ++buckets[b].samples;
            buckets[b].rate_sum += rate;
            buckets[b].time += static_cast<int64_t>(interval);
            total_time += static_cast<int64_t>(interval);
            break;
          }
        }
      }
    }
    prev_ms = ms;
    have_prev = true;
  }

  double speed[9];
  double share[9];
  int top[3] = {0, 0, 0};
  for (int b = 0; b < 9; ++b) {
    share[b] = total_time > 0 ? static_cast<double>(buckets[b].time) / total_time * 100 : 0;
    speed[b] = buckets[b].samples > 0 ? buckets[b].rate_sum / buckets[b].samples / 1e6 : 0;
    LogPrintf("Up to %dMbps: count is %d. Speed %0.1fMbps, %0.1f%%\n",
              static_cast<int>(kSpeedBucketBounds[b] / 1'000'000), buckets[b].samples, speed[b],
              share[b]);
    if (share[b] >= 5) {
      const int v = static_cast<int>(speed[b]);
      if (v > top[0]) {
        top[2] = top[1];
        top[1] = top[0];
        top[0] = v;
      } else if (v > top[1]) {
        top[2] = top[1];
        top[1] = v;
      } else if (v > top[2]) {
        top[2] = v;
      }
    }
  }
  double highest = 0;
  if (top[2] > 0) {
    highest = (top[0] + top[1] + top[2]) / 3.0;
  } else if (top[1] > 0) {
    highest = (top[0] + top[1]) / 2.0;
  } else if (top[0] > 0) {
    highest = top[0];
  }
  LogPrintf("Highest achieved = %0.1f\n\n", highest);

  TopThreeBuckets top3;
  double(&mbps)[3] = top3.mbps;
  double(&pct)[3] = top3.share;
  for (int b = 0; b < 9; ++b) {
    LogPrintf("\nMbpsec: %f\n", speed[b]);
    LogPrintf("percent: %f\n", share[b]);
    if (share[b] >= kLogBucketShare) {
      LogPrintf("Percent %f more than or equal to 0.95\n", share[b]);
      top3.Offer(speed[b], share[b]);
      LogPrintf("Low: %f\n", mbps[2]);
      LogPrintf("Middle: %f\n", mbps[1]);
      LogPrintf("High: %f\n\n", mbps[0]);
    } else {
      LogPrintf("Percent %f less than 0.95\n", share[b]);
    }
  }
  LogPrintf("High Mbps Low: %f\n", mbps[2]);
  LogPrintf("High Mbps Middle: %f\n", mbps[1]);
  LogPrintf("High Mbps High: %f\n", mbps[0]);
  LogPrintf("High Pct Low: %f\n", pct[2]);
  LogPrintf("High Pct Middle: %f\n", pct[1]);
  LogPrintf("High Pct High: %f\n", pct[0]);
  if (top3.DropLowMatching(speed[0])) {
    LogPrintf("3rd position Mbps matches the lowest Mbps recorded\n");
  }
  const double products[3] = {mbps[2] * pct[2], mbps[1] * pct[1], mbps[0] * pct[0]};
  LogPrintf("Low Mbps * Low Pct: %f\n", products[0]);
  LogPrintf("Mid Mbps * Mid Pct: %f\n", products[1]);
  LogPrintf("High Mbps * High Pct: %f\n", products[2]);
  const double pct_sum = pct[0] + pct[1] + pct[2];
  const double product_sum = products[0] + products[1] + products[2];
  LogPrintf("The percentages added up: %f\n", pct_sum);
  LogPrintf("The mbps * pct added up: %f\n", product_sum);
  // No qualifying bucket would divide 0 by 0; report 0 instead of "nan".
  LogPrintf("Max Effective Bandwidth: %f\n", pct_sum > 0 ? product_sum / pct_sum : 0.0);
}

void TopThreeBuckets::Offer(double bucket_mbps, double bucket_share) {
  if (bucket_mbps > mbps[0]) {
    mbps[2] = mbps[1];
    share[2] = share[1];
    mbps[1] = mbps[0];
    share[1] = share[0];
    mbps[0] = bucket_mbps;
    share[0] = bucket_share;
  } else if (bucket_mbps > mbps[1]) {
    mbps[2] = mbps[1];
    share[2] = share[1];
    mbps[1] = bucket_mbps;
    share[1] = bucket_share;
  } else if (bucket_mbps > mbps[2]) {
    mbps[2] = bucket_mbps;
    share[2] = bucket_share;
  }
}

bool TopThreeBuckets::DropLowMatching(double first_bucket_mbps) {
  if (mbps[2] != first_bucket_mbps) return false;
  mbps[2] = 0;
  share[2] = 0;
  return true;
}

double TopThreeBuckets::WeightedMbps() const {
  const double shares = share[0] + share[1] + share[2];
  if (shares <= 0) return 0;
  return (mbps[0] * share[0] + mbps[1] * share[1] + mbps[2] * share[2]) / shares;
}

SpeedBucketSummary SummariseSpeedBuckets(std::span<const DataTime> times) {
  SpeedBucketSummary out;
  double rate_sum[9] = {};
  int64_t time[9] = {};
  int64_t total_time = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    const int64_t interval = static_cast<int64_t>(times[i].ms) - times[i - 1].ms;
    if (interval <= 0) continue;
    const int64_t rate = int64_t{times[i].bytes} * 8000 / interval;
    for (int b = 0; b < 9; ++b) {
      if (rate <= kSpeedBucketBounds[b]) {
        ++out.buckets[b].samples;
        rate_sum[b] += static_cast<double>(rate);
        time[b] += interval;
        total_time += interval;
        break;
      }
    }
  }
  TopThreeBuckets top3;
  double pool_speed_sum = 0;
  for (int b = 0; b < 9; ++b) {
    SpeedBucketSummary::Bucket& k = out.buckets[b];
    k.bound_mbps = static_cast<int>(kSpeedBucketBounds[b] / 1'000'000);
    k.mbps = k.samples > 0 ? rate_sum[b] / k.samples / 1e6 : 0;
    k.share = total_time > 0 ? static_cast<double>(time[b]) * 100 / total_time : 0;
    k.listed = k.share >= kPageBucketShare;
    if (k.listed) {
      top3.Offer(k.mbps, k.share);
    } else {
      out.pool_share += k.share;
      pool_speed_sum += k.mbps * k.samples;
      out.pool_samples += k.samples;
    }
  }
  if (out.pool_samples > 0) out.pool_mbps = pool_speed_sum / out.pool_samples;
  top3.DropLowMatching(out.buckets[0].mbps);
  out.effective_mbps = std::round(top3.WeightedMbps() * 10) / 10;
  return out;
}

}  // namespace ombrel::engine
