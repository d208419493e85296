/*
 * Derives the figures of one stream direction from per-packet send and arrival times, where kLost
 * marks a lost packet. ComputeFigures trims both spans to the shorter one. It then counts order
 * runs with CountOutOfOrder, loss and the worst sliding window, and the mean transit. From the
 * mean it takes each packet's deviation for discards and the default jitter, or else runs the RFC
 * 3550 estimator. Percentages are hundredths and times are tenths of ms, rounded by RoundDiv64.
 * MosTimes10 and JitterDetail take the average jitter and mean transit that ComputeFigures yields.
 */
#include "engine/voip/voip_stats.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace ombrel::engine::voip {

namespace {
// Figures of absurd clocks saturate instead of wrapping.
int32_t Clamp32(int64_t v) {
  // The floor stays above INT32_MIN, which is kLost, so a clamped value never reads as a lost
  // packet.
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN + 1, INT32_MAX));
}
}  // namespace

// Rounds half away from zero by moving the product c/2 toward its sign before the truncating
// division. For example, 2 * 10000 / 3 becomes (20000 + 1) / 3 = 6667.
int64_t RoundDiv64(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return 0;
  const int64_t p = a * b;
  return (p >= 0 ? p + c / 2 : p - c / 2) / c;
}

// Traced on arrivals 10, 30, 20, L, 25, 40: 20 counts 1 and opens a run, L is held pending, and 25
// counts itself plus the pending loss, giving 3.
int32_t CountOutOfOrder(std::span<const int32_t> r) {
  int32_t counted = 0;
  int64_t latest = 0;
  bool in_run = false;
  int32_t pending_lost = 0;  // lost packets after a run member, counted if the run goes on
  for (const int32_t t : r) {
    if (t == kLost) {
      if (in_run) ++pending_lost;
      continue;
    }
    // Inside a run, latest is not moved, so every member is judged against the arrival that opened
    // the run.
    if (t < latest) {
      counted += 1 + (in_run ? pending_lost : 0);
      in_run = true;
    } else {
      // An arrival at or after the reference ends any run and becomes the new reference.
      in_run = false;
      latest = t;
    }
    // A held loss counts only when it lies between two run members; any non-lost packet settles
    // it.
    pending_lost = 0;
  }
  return counted;
}

StreamFigures ComputeFigures(std::span<const int32_t> sent, std::span<const int32_t> recv,
                             const StreamSettings& s) {
  StreamFigures f;
  const int64_t n = static_cast<int64_t>(std::min(sent.size(), recv.size()));
  if (n == 0) return f;
  sent = sent.first(static_cast<size_t>(n));
  recv = recv.first(static_cast<size_t>(n));

  f.out_of_order = CountOutOfOrder(recv);
  // With 2 of 5 out of order: 3 * 10000 / 5 = 6000.
  f.order_pct100 = static_cast<int32_t>(RoundDiv64(n - f.out_of_order, 10000, n));

  int64_t lost = 0;
  for (int32_t t : recv) lost += t == kLost;
  f.received = static_cast<int32_t>(n - lost);

  // Stays 0 when the stream is shorter than the window or the window is not positive.
  const int64_t window = s.loss_window;
  if (window > 0 && n >= window) {
    int64_t in_window = 0;
    int64_t worst = 0;
    for (int64_t i = 0; i < n; ++i) {
      // Adds the packet entering the window and drops the one leaving it. Only full windows count
      // toward the worst.
      in_window += recv[static_cast<size_t>(i)] == kLost;
      if (i >= window) in_window -= recv[static_cast<size_t>(i - window)] == kLost;
      if (i >= window - 1) worst = std::max(worst, in_window);
    }
    f.worst_window_lost = static_cast<int32_t>(worst);
  }

  // 64-bit sums: no halving is needed to stay in range.
  int64_t sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (recv[static_cast<size_t>(i)] == kLost) continue;
    sum += int64_t{recv[static_cast<size_t>(i)]} - sent[static_cast<size_t>(i)];
  }
  const int64_t count = f.received;
  f.mean_transit10 = count == 0 ? 0 : Clamp32(RoundDiv64(sum, 10, count));

  int64_t discards = 0;
  int64_t dev_sum = 0;
  int64_t dev_max = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (recv[static_cast<size_t>(i)] == kLost) continue;
    const int64_t transit = int64_t{recv[static_cast<size_t>(i)]} - sent[static_cast<size_t>(i)];
    // Deviation in tenths of ms from the rounded mean. For transits 0, 10, 0, 10 the mean is 50,
    // each g is 50, and all four exceed a 4 ms buffer (40).
    const int64_t g = std::llabs(transit * 10 - RoundDiv64(sum, 10, count));
    if (g > int64_t{s.discard_ms} * 10) ++discards;
    dev_sum += g;
    dev_max = std::max(dev_max, g);
  }

  // Nothing arrived: -1 tells MosTimes10 to give 0.
  if (count == 0) {
    f.avg_jitter10 = f.max_jitter10 = -1;
  } else if (!s.rfc_jitter) {
    f.avg_jitter10 = Clamp32(dev_sum / count);
    f.max_jitter10 = Clamp32(dev_max);
  } else {
    // RFC 3550 appendix A.8: J kept scaled by 16, J += |D| - J / 16.
    int64_t j = 0;
    int64_t j_sum = 0;
    int64_t j_max = 0;
    bool first = true;
    int64_t previous = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (recv[static_cast<size_t>(i)] == kLost) continue;
      const int64_t transit = int64_t{recv[static_cast<size_t>(i)]} - sent[static_cast<size_t>(i)];
      // The first received packet has D = 0, since previous is its own transit.
      if (first) previous = transit;
      first = false;
      // (j + 8) >> 4 is J / 16 rounded. For transits 0, 10, 0, 10, J runs 0, 10, 19, 28.
      j += std::llabs(transit - previous) - ((j + 8) >> 4);
      previous = transit;
      j_sum += j;
      j_max = std::max(j_max, j);
    }
    // Unscales by 16 into tenths, truncating: 57 * 10 / 64 = 8 and 28 * 10 / 16 = 17.
    f.avg_jitter10 = Clamp32(j_sum * 10 / (count * 16));
    f.max_jitter10 = Clamp32(j_max * 10 / 16);
  }
  // Both are taken over all n packets, not over the received ones.
  f.loss_pct100 = static_cast<int32_t>(RoundDiv64(lost, 10000, n));
  f.discard_pct100 = static_cast<int32_t>(RoundDiv64(discards, 10000, n));
  return f;
}

// Takes the smaller of a jitter term and a loss term, each piecewise linear with bands inclusive
// at their top. For example, 10 ms and 0.5 % give min(4.02, 3.65) = 3.65, so 36.
int32_t MosTimes10(int32_t avg_jitter10, int32_t loss_pct100) {
  if (avg_jitter10 < 0 || loss_pct100 < 0) return 0;
  const double j = avg_jitter10 / 10.0;
  const double l = loss_pct100 / 100.0;
  const double jitter_term = j <= 100 ? 4.3 - 0.028 * j : j <= 200 ? 2 - 0.005 * j : 1;
  const double loss_term = l <= 1 ? 4.3 - 1.3 * l : l <= 5 ? 3.5 - 0.5 * l : 1;
  // A hair above the product keeps 4.3 from reading as 4.2.
  return static_cast<int32_t>(std::min(jitter_term, loss_term) * 10 + 1e-9);
}

// A lost packet gives 0 and leaves previous and J as they were. For transits 0, 10, L, 0 the RFC
// output is 0, 6, 0, 11.
void JitterDetail(std::span<const int32_t> sent, std::span<const int32_t> recv,
                  int32_t mean_transit10, bool rfc_jitter, std::span<int32_t> out) {
  const size_t n = std::min({sent.size(), recv.size(), out.size()});
  int64_t j = 0;
  bool first = true;
  int64_t previous = 0;
  for (size_t i = 0; i < n; ++i) {
    if (recv[i] == kLost) {
      out[i] = 0;
      continue;
    }
    const int64_t transit = int64_t{recv[i]} - sent[i];
    if (!rfc_jitter) {
      // Signed, unlike the absolute deviation that ComputeFigures averages: transit 0 against a
      // mean of 33 gives -33.
      out[i] = Clamp32(transit * 10 - mean_transit10);
      continue;
    }
    if (first) previous = transit;
    first = false;
    j += std::llabs(transit - previous) - ((j + 8) >> 4);
    previous = transit;
    out[i] = Clamp32(j * 10 / 16);
  }
}

}  // namespace ombrel::engine::voip
