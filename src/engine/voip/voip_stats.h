#pragma once

// The figures of one VoIP stream direction, from the send and arrival time of
// every packet: order, loss, worst loss window, discards, jitter, mean delay
// and the MOS estimate. Pure functions, shared by the engine and its tests.

#include <cstdint>
#include <span>

namespace ombrel::engine::voip {

// Arrival time of a packet that never came.
inline constexpr int32_t kLost = INT32_MIN;

struct StreamFigures {
  int32_t order_pct100 = 0;
  int32_t loss_pct100 = 0;
  int32_t worst_window_lost = 0;
  int32_t discard_pct100 = 0;
  int32_t max_jitter10 = -1;
  int32_t avg_jitter10 = -1;
  int32_t mean_transit10 = 0;
  int32_t received = 0;
  int32_t out_of_order = 0;
};

struct StreamSettings {
  int32_t loss_window = 100;
  int32_t discard_ms = 50;
  // The running estimator of RFC 3550 instead of the mean absolute
  // deviation of the delay.
  bool rfc_jitter = false;
};

// Packets counted out of order: walked in sequence order against the latest
// arrival seen so far, a packet that arrived before it starts a run that
// holds it and the following packets that also arrived before that time
// (lost packets between two such packets included); the first packet after
// the run becomes the new reference. No packet is counted twice.
int32_t CountOutOfOrder(std::span<const int32_t> received_ms);

// `sent_ms` and `received_ms` have one entry per packet of the stream
// (received_ms kLost for a lost packet). An empty stream gives the defaults.
StreamFigures ComputeFigures(std::span<const int32_t> sent_ms, std::span<const int32_t> received_ms,
                             const StreamSettings& s);

// MOS x 10, truncated, from the average jitter (tenths of ms) and the loss
// (hundredths of a percent); 0 when the jitter is negative (nothing arrived).
int32_t MosTimes10(int32_t avg_jitter10, int32_t loss_pct100);

// The per-packet jitter value of the report, tenths of ms: the deviation of
// each packet's transit from the mean, or the running RFC 3550 estimator
// restarted at the first packet; 0 for a lost packet.
void JitterDetail(std::span<const int32_t> sent_ms, std::span<const int32_t> received_ms,
                  int32_t mean_transit10, bool rfc_jitter, std::span<int32_t> out);

// round(a * b / c) in 64 bits; 0 when c is 0.
int64_t RoundDiv64(int64_t a, int64_t b, int64_t c);

}  // namespace ombrel::engine::voip
