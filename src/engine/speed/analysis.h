#pragma once

// Figures derived from a speed test's per-millisecond byte counts: achieved
// bandwidth, QoS, pauses, line speed, percentiles and the diagnostic speed
// analysis. Everything here is a pure function of its inputs apart from the
// lines it writes to the engine log.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/speed/speed_figures.h"

namespace ombrel::engine {

// round(a * b / c) in unsigned 32-bit arithmetic, halving a and c while the
// product would not fit. c == 0 yields the largest value that b still allows.
uint32_t RoundDiv(uint32_t a, uint32_t b, uint32_t c);

// Every non-zero millisecond of the array as (index, bytes), in index order.
std::vector<DataTime> BuildDataTimes(std::span<const uint32_t> per_ms);

// Chooses how many leading entries of `list` belong to the test window of
// *test_length ms. When the transfer stopped early (`stopped`), the window
// shrinks to the span actually seen and *test_length is updated with it.
int SelectDataTimes(std::span<const DataTime> list, int* test_length, bool stopped);

// Kbps over the selected entries; may shorten *test_length like SelectDataTimes.
int CalcAchievedBandwidth(std::span<const DataTime> list, int* test_length, bool stopped);

// Per mille ratio of the weakest to the strongest of `intervals` equal time
// slices of the test; -1 when it cannot be computed.
int CalcQos(std::span<const DataTime> list, int test_length, int intervals = 5);

// Largest gap in ms between consecutive data, -1 with fewer than two entries.
int CalcMaxPause(std::span<const DataTime> list);
// Mean gap in ms between consecutive data, 0 when there is none.
int CalcAveragePause(std::span<const DataTime> list);

// Estimated line speed in Kbps from the most frequent pause between data
// bursts; never below `achieved_kbps` when positive, never negative.
int CalcLineSpeed(std::span<const DataTime> list, int achieved_kbps);

struct PercentileResult {
  std::vector<int32_t> table;  // entry p-1: mean Kbps over the fastest p % of the time
  int reported = 0;            // percentile reported, 0 when none
  int speed = 0;               // Kbps at the reported percentile
  int sla_high = 0;
  int sla_low = 0;
};

// Fills `out` when a percentile (`asked` != 0) or a positive Mbps threshold is
// asked for; otherwise leaves it untouched and returns false.
bool CalcPercentiles(std::span<const DataTime> list, int asked, int mbps_threshold,
                     PercentileResult* out);

// Writes the bucketed speed analysis of `list` to the engine log. Changes no
// result; `label` is "Download" or "Upload".
void LogSpeedAnalysis(std::span<const DataTime> list, int achieved_kbps, const char* label);

// Sessions a pre-test suggests from its line speed and achieved rate (Kbps):
// enough to fill the line, plus a third. Bounded so that a freak estimate
// cannot open thousands of connections and threads.
inline constexpr int kMaxEstimatedSessions = 32;
int EstimateSessions(int line_kbps, int achieved_kbps);

// Upper bounds of the speed buckets in bit/s.
inline constexpr int64_t kSpeedBucketBounds[9] = {5'000'000,  10'000'000,  20'000'000,
                                                  30'000'000, 40'000'000,  60'000'000,
                                                  80'000'000, 100'000'000, 1'000'000'000};

// The fastest three buckets whose share of the time qualifies, as High,
// Middle and Low (Mbps and share in per cent), and their share-weighted mean:
// the effective bandwidth. Both the engine log's analysis and the page's
// result use it, each with its own share threshold.
struct TopThreeBuckets {
  double mbps[3] = {0, 0, 0};   // High, Middle, Low
  double share[3] = {0, 0, 0};  // per cent
  // A bucket offered moves the slower ones down (strict comparisons).
  void Offer(double bucket_mbps, double bucket_share);
  // Low drops out when it equals the first bucket's speed (also both 0);
  // true when it did.
  bool DropLowMatching(double first_bucket_mbps);
  // Share-weighted mean Mbps; 0 without a qualifying bucket.
  double WeightedMbps() const;
};

// Share a bucket needs to count in the log's effective bandwidth.
inline constexpr double kLogBucketShare = 0.95;
// Share a bucket needs to be listed in, and to count for, the page's result.
inline constexpr double kPageBucketShare = 0.9;

// The speed buckets of the page's result: each DataTimes entry after the
// first, with the integer rate bytes x 8000 / ms since the previous entry
// (truncated), is one sample of the first bucket whose bound reaches it.
struct SpeedBucketSummary {
  struct Bucket {
    int bound_mbps = 0;
    int samples = 0;
    double mbps = 0;   // mean speed
    double share = 0;  // per cent of the time
    bool listed = false;
  };
  Bucket buckets[9];
  // The buckets below the page's share, pooled.
  int pool_samples = 0;
  double pool_share = 0;
  double pool_mbps = 0;  // sample-weighted mean
  // Effective bandwidth of the listed buckets, rounded to one decimal.
  double effective_mbps = 0;
};
SpeedBucketSummary SummariseSpeedBuckets(std::span<const DataTime> list);

}  // namespace ombrel::engine
