#pragma once

// The capacity report record (both directions of one test) and its body.
// Not for callers outside the capacity engine; the API is in
// capacity_engine.h.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/capacity/capacity_engine.h"
#include "engine/core/report.h"

namespace ombrel::engine {

inline constexpr uint32_t kCapacityReportTag = 0x16902543;

struct CapacityReportBlock {
  int kbps = 0;
  int16_t qos = -1;  // 1/10 %
  int packets_per_second = 0;
  int16_t packet_size = -1;
  int max_bandwidth_bps = 0;
  std::vector<PacketRecord> records;
  std::vector<int32_t> attempted_bps;
  std::vector<int32_t> achieved_bps;
  std::vector<int32_t> loss;
};

struct CapacityReport {
  std::atomic<uint32_t> tag{kCapacityReportTag};
  std::string key;
  std::string test_to;
  int report_id = 0;
  int group_id = 0;
  int test_spec_id = 0;
  int proxy = 0;
  CapacityReportBlock down;
  CapacityReportBlock up;
};

// The whole body as text (tests and diagnostics).
std::string CapacityReportBodyText(CapacityReport* report, ReportSnapshot* snapshot);

}  // namespace ombrel::engine
