#pragma once

// Everything one direction of a speed test measured, filled by the engine once
// at the end of a completed run and read once by the front end, which builds
// both the page's result text and the report's figures from it.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/speed/analysis.h"
#include "engine/speed/latency_figures.h"
#include "engine/speed/speed_figures.h"

namespace ombrel::engine {

struct SpeedRttFigures {
  int minimum = -1;
  int average = -1;
  int maximum = -1;
  std::vector<int32_t> samples;  // ms, -1 for a failed connect
};

struct SpeedResult {
  int direction = 0;  // kSpeedDownload or kSpeedUpload
  int achieved_kbps = 0;
  int qos = -1;  // per mille
  int line_speed = -1;
  int max_pause = -1;
  int average_pause = -1;
  int route_speed = -1;
  int route_ratio = 10;     // tenths
  int route_shortfall = 0;  // per mille
  int percentile = 0;
  int percentile_speed = 0;
  std::vector<int32_t> percentile_table;
  int sla_high = 0;
  int sla_low = 0;
  int sessions_used = 0;
  bool http_used = false;
  // The server's TCP figures: MTU (0 when it sent none), the counters of the
  // direction's side (10 send-side for the download, 14 receive-side for the
  // upload) and the direction's packet detail.
  int mtu = 0;
  std::vector<uint32_t> counters;
  std::vector<int32_t> detail_ms;
  std::vector<uint32_t> detail_bytes;
  // The combined RTT set, else the one before, else the one after; none when
  // no series ran.
  std::optional<SpeedRttFigures> rtt;
  // The selected DataTimes and their speed buckets.
  std::vector<DataTime> data_times;
  SpeedBucketSummary buckets;
  // Round trips on connections of their own, idle and while the transfer
  // ran; none when they were not asked for, the server has no latency
  // endpoint or no probe of the transfer was answered.
  std::optional<LatencyFigures> latency;
};

}  // namespace ombrel::engine
