#include "platform/tcp_info.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace ombrel::platform {
namespace {

// The kernel only ever appends to its tcp_info record and tells how much it
// filled. The system headers may be older than the running kernel, so the
// fields appended since then are read through this tail laid out as the
// kernel lays it out after tcpi_snd_wnd.
struct TcpInfoTail {
  uint32_t rcv_wnd;
  uint32_t rehash;
  uint16_t total_rto;
  uint16_t total_rto_recoveries;
  uint32_t total_rto_time;
};

constexpr size_t kTailOffset = offsetof(tcp_info, tcpi_snd_wnd) + sizeof(uint32_t);

struct TcpInfoBuffer {
  alignas(8) unsigned char bytes[kTailOffset + sizeof(TcpInfoTail) + 64];
};

}  // namespace

bool ReadTcpConnectionStats(NativeSocket fd, TcpConnectionStats* out) {
  *out = TcpConnectionStats{};
  TcpInfoBuffer buf{};
  socklen_t len = sizeof(buf.bytes);
  if (getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, buf.bytes, &len) != 0) return false;
  tcp_info info{};
  std::memcpy(&info, buf.bytes, std::min<size_t>(len, sizeof(info)));
  const auto filled = [len](size_t offset, size_t size) { return offset + size <= len; };

  out->path_mtu = info.tcpi_pmtu;
  out->send_mss = info.tcpi_snd_mss;
  out->total_retransmits = info.tcpi_total_retrans;
  out->lost = info.tcpi_lost;
  out->reordering = info.tcpi_reordering;
  out->probes = info.tcpi_probes;
  out->rtt_us = info.tcpi_rtt;
  if (filled(offsetof(tcp_info, tcpi_bytes_received), 8)) {
    out->bytes_received = info.tcpi_bytes_received;
  }
  if (filled(offsetof(tcp_info, tcpi_segs_in), 4)) {
    out->segments_out = info.tcpi_segs_out;
    out->segments_in = info.tcpi_segs_in;
  }
  if (filled(offsetof(tcp_info, tcpi_bytes_retrans), 8)) {
    out->bytes_sent = info.tcpi_bytes_sent;
    out->bytes_retransmitted = info.tcpi_bytes_retrans;
  }
  if (filled(offsetof(tcp_info, tcpi_reord_seen), 4)) {
    out->dsack_duplicates = info.tcpi_dsack_dups;
    out->reordering_seen = info.tcpi_reord_seen;
  }
  if (filled(offsetof(tcp_info, tcpi_rcv_ooopack), 4)) {
    out->out_of_order_received = info.tcpi_rcv_ooopack;
    out->has_out_of_order = true;
  }
  if (filled(kTailOffset + offsetof(TcpInfoTail, total_rto), sizeof(uint16_t))) {
    TcpInfoTail tail;
    std::memcpy(&tail, buf.bytes + kTailOffset, sizeof(tail));
    out->retransmit_timeouts = tail.total_rto;
    out->has_retransmit_timeouts = true;
  }
  return true;
}

}  // namespace ombrel::platform
