#include "testserver/tcp_metrics.h"

#include <algorithm>

namespace ombrel::testserver {

namespace speed = protocol::speed;

// Every key the agent reads, and the kernel figure that means the same thing.
// The kernel keeps per-connection totals for retransmissions, retransmission
// time-outs and out-of-order arrivals; it keeps no per-connection count of
// window events, duplicate ACKs, probes, checksum errors or of bytes the peer
// lost, and no Ethernet counters at all, so those keys are honest zeros rather
// than a look-alike figure.
const MetricMapping kMetricMappings[] = {
    {"tcpmtu", KernelFigure::kPathMtu, "path MTU"},
    // Sending side: the download connection.
    {"tcptxrtxtmo", KernelFigure::kRetransmitTimeouts, "retransmission time-outs fired"},
    {"tcptxrtxfast", KernelFigure::kNone, "fast retransmits (not kept apart from time-outs)"},
    {"tcptxpretx", KernelFigure::kTotalRetransmits, "segments retransmitted"},
    {"tcptxbretx", KernelFigure::kBytesRetransmitted, "bytes retransmitted"},
    {"tcptxsndwinclose", KernelFigure::kNone, "peer window closed"},
    {"tcptxrcvwinupd", KernelFigure::kNone, "window updates received"},
    {"tcptxrcvacktoomuch", KernelFigure::kNone, "ACKs for data never sent"},
    {"tcptxrcvdupack", KernelFigure::kNone, "duplicate ACKs received"},
    {"tcptxsndprobe", KernelFigure::kNone, "window probes sent"},
    {"tcptxpersisttimeo", KernelFigure::kNone, "persist time-outs"},
    // Receiving side: the upload connection.
    {"tcprxpooo", KernelFigure::kOutOfOrderReceived, "segments received out of order"},
    {"tcprxbooo", KernelFigure::kNone, "bytes received out of order"},
    {"tcprxpow", KernelFigure::kNone, "segments after the window"},
    {"tcprxbow", KernelFigure::kNone, "bytes after the window"},
    {"tcprxdop", KernelFigure::kNone, "duplicate segments received"},
    {"tcprxdob", KernelFigure::kNone, "duplicate bytes received"},
    {"tcprxpdp", KernelFigure::kNone, "partly duplicate segments"},
    {"tcprxpdb", KernelFigure::kNone, "partly duplicate bytes"},
    {"tcprxcrcerr", KernelFigure::kNone, "checksum errors (dropped below the socket)"},
    {"tcprxboff", KernelFigure::kNone, "bytes off the window"},
    {"tcprxts", KernelFigure::kNone, "segments with bad time stamps"},
    {"tcprxprobe", KernelFigure::kNone, "window probes received"},
    {"tcprxwinzeroup", KernelFigure::kNone, "zero-window updates"},
    {"tcpbyteslost", KernelFigure::kNone, "bytes the sender lost (unknown to a receiver)"},
    // Link layer: not per connection.
    {"ethrxftl", KernelFigure::kNone, "frames too long"},
    {"ethrxnoal", KernelFigure::kNone, "misaligned frames"},
    {"ethrxsf", KernelFigure::kNone, "short frames"},
    {"ethrxcrcerr", KernelFigure::kNone, "frame CRC errors"},
    {"ethrxovr", KernelFigure::kNone, "receive overruns"},
    {"ethrxtrunc", KernelFigure::kNone, "truncated frames"},
};
const size_t kMetricMappingCount = sizeof(kMetricMappings) / sizeof(kMetricMappings[0]);

namespace {

uint32_t FigureValue(KernelFigure figure, const platform::TcpConnectionStats& s) {
  switch (figure) {
    case KernelFigure::kNone:
      return 0;
    case KernelFigure::kPathMtu:
      return s.path_mtu;
    case KernelFigure::kRetransmitTimeouts:
      return s.retransmit_timeouts;
    case KernelFigure::kTotalRetransmits:
      return s.total_retransmits;
    case KernelFigure::kBytesRetransmitted:
      return static_cast<uint32_t>(std::min<uint64_t>(s.bytes_retransmitted, UINT32_MAX));
    case KernelFigure::kOutOfOrderReceived:
      return s.out_of_order_received;
  }
  return 0;
}

}  // namespace

speed::AcmMetrics MetricsFromStats(const platform::TcpConnectionStats& stats) {
  speed::AcmMetrics m;
  for (size_t i = 0; i < kMetricMappingCount; ++i) {
    const MetricMapping& row = kMetricMappings[i];
    speed::ApplyMetric(&m, row.key, std::to_string(FigureValue(row.figure, stats)));
  }
  return m;
}

speed::AcmMetrics MetricsOfConnection(int fd) {
  platform::TcpConnectionStats stats;
  platform::ReadTcpConnectionStats(fd, &stats);
  return MetricsFromStats(stats);
}

}  // namespace ombrel::testserver
