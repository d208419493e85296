#pragma once

// The server's statistics of one speed-test connection, taken from the
// kernel's own counters for that very connection.

#include <string_view>

#include "platform/tcp_info.h"
#include "protocol/speed_wire.h"

namespace ombrel::testserver {

// Which kernel figure feeds a statistics key (kNone: the kernel keeps nothing
// with that meaning and the key is sent as 0).
enum class KernelFigure {
  kNone,
  kPathMtu,
  kRetransmitTimeouts,
  kTotalRetransmits,
  kBytesRetransmitted,
  kOutOfOrderReceived,
};

struct MetricMapping {
  std::string_view key;
  KernelFigure figure;
  std::string_view meaning;
};

// The one table of the mapping, in the order the keys are written.
extern const MetricMapping kMetricMappings[];
extern const size_t kMetricMappingCount;

// Fills the statistics from the kernel's figures through the table.
protocol::speed::AcmMetrics MetricsFromStats(const platform::TcpConnectionStats& stats);

// Reads the figures of a connected socket and maps them; all zero when the
// descriptor cannot be read.
protocol::speed::AcmMetrics MetricsOfConnection(int fd);

}  // namespace ombrel::testserver
