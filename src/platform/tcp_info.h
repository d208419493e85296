#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace ombrel::platform {

// The kernel's own statistics of one TCP connection, as far as this system
// keeps them. Fields the running kernel does not report stay 0 and their
// `has_` flag false.
struct TcpConnectionStats {
  uint32_t path_mtu = 0;               // path MTU in bytes
  uint32_t send_mss = 0;               // sender maximum segment size
  uint32_t total_retransmits = 0;      // segments retransmitted over the connection's life
  uint64_t bytes_retransmitted = 0;    // payload bytes retransmitted
  uint32_t lost = 0;                   // segments currently thought lost
  uint32_t reordering = 0;             // reordering degree the sender assumes
  uint32_t reordering_seen = 0;        // reordering events seen
  uint32_t dsack_duplicates = 0;       // duplicate segments the peer reported (D-SACK)
  uint32_t out_of_order_received = 0;  // segments that arrived out of order
  uint16_t retransmit_timeouts = 0;    // retransmission time-outs (RTO) fired
  uint32_t probes = 0;                 // unanswered zero-window probes now
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint32_t segments_out = 0;
  uint32_t segments_in = 0;
  uint32_t rtt_us = 0;
  bool has_out_of_order = false;
  bool has_retransmit_timeouts = false;
};

// Reads the statistics of a connected TCP socket. False when the descriptor is
// not one (or the call fails); `out` is then left all zero.
bool ReadTcpConnectionStats(NativeSocket fd, TcpConnectionStats* out);

}  // namespace ombrel::platform
