#pragma once

// The capacity test handle record, shared by the API functions, the
// exchanges with the server and the search. Not for callers outside the
// capacity engine.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/capacity/capacity_engine.h"
#include "engine/core/engine_socket.h"
#include "engine/core/handle.h"
#include "engine/core/server_config.h"
#include "protocol/capacity_wire.h"

namespace ombrel::engine {

namespace capacity {
using namespace protocol::capacity;
}

inline constexpr int kPretestStreamMs = 2000;
inline constexpr int kFinalStreamMs = 4000;
inline constexpr int kStreamOverrunPercent = 25;
inline constexpr int kDefaultConfirmations = 2;
inline constexpr int kDefaultDelayAfterLossMs = 1000;
// Cycles of one pre-test round before it gives up.
inline constexpr int kMaxRoundCycles = 50;
// A round is done when its lowest lossy rate is this close (bytes/s) above
// its highest loss-free rate.
inline constexpr int kRoundResolution = 6250;
// Rates stay where 8 x rate still fits the signed 32-bit bps of a cycle.
inline constexpr int64_t kMaxRate = INT32_MAX / 8;
// Packets of one stream at most: the final stream keeps a record per packet,
// and the server's limits that size it are untrusted.
inline constexpr uint32_t kMaxStreamPackets = 2'000'000;
// The largest page count and entry count a result page may announce are
// bounded by the stream's packet count; each pages' wait is bounded too.
inline constexpr int kServerInfoWaitMs = 4000;
inline constexpr int kDownstreamFirstWaitMs = 5000;
inline constexpr int kDownstreamNextWaitMs = 1000;
inline constexpr int kUpstreamAckWaitMs = 8000;
inline constexpr int kResultWaitMs = 5000;
inline constexpr int kResultAttempts = 4;
inline constexpr int kRequestAttempts = 3;
// Receive waits are cut into slices so that a terminate is seen promptly.
inline constexpr int kReceiveSliceMs = 100;
// The sender's waits between packets likewise (microseconds).
inline constexpr int64_t kPacingStepUs = 100'000;
inline constexpr size_t kDatagramBuffer = 2000;
inline constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024;

enum class StreamMode { kDownstream = 1, kUpstreamPretest = 2, kUpstreamFinal = 3 };

struct CycleRecord {
  int32_t attempted_bps = 0;
  int32_t achieved_bps = -1;
  int32_t loss = 0;
};

// What one stream measured; the exchanges fill it, the search reads it.
struct StreamResult {
  bool valid = false;
  bool server_error = false;
  int32_t loss = 0;  // 1/100 %
  uint32_t elapsed_ms = 0;
  uint32_t bytes = 0;
};

struct CapacityHandle : HandleHeader {
  std::unique_ptr<CServerConfig, void (*)(CServerConfig*)> server{nullptr, FreeServerConfig};
  EngineSocketPtr socket;
  uint16_t port = 0;
  std::atomic<uint32_t> server_error_code{0};
  capacity::StreamId stream_id;
  capacity::Token token{};
  capacity::UpstreamKey upstream_key{};

  std::atomic<int32_t> State{kStateInitialising};
  int direction = kCapacityDownstream;
  std::atomic<int32_t> ticket_delay{0};
  std::atomic<int64_t> ticket_start{0};

  // From the server's information, low 32 bits.
  uint32_t max_transfer = 0;
  uint32_t max_bandwidth = 0;
  uint32_t max_packet_rate = 0;

  // Settings.
  int initial_kbps = 0;
  int page_max_rate = 0;  // kilobytes/s
  int confirmations = kDefaultConfirmations;
  int significant_loss = 0;
  int no_loss = 0;
  int delay_after_loss = kDefaultDelayAfterLossMs;
  int packet_size = static_cast<int>(capacity::kDefaultPacketSize);
  int console_echo = 0;

  // The current stream.
  uint32_t pkts_per_sec = 0;
  uint32_t tot_pkts = 0;
  uint32_t stream_length = kPretestStreamMs;
  uint32_t max_stream_time = 0;
  uint32_t attempted_bps = 0;
  StreamMode mode = StreamMode::kDownstream;
  bool final_stream = false;
  bool bandwidth_limit_reached = false;

  // The round.
  int32_t max_bw_no_loss = 0;
  int32_t max_bw_slight_loss = 0;
  int32_t min_bw_loss = 0;

  // The last stream.
  StreamResult stream;
  std::atomic<int32_t> achieved_bps{-1};
  int32_t received_packet_rate = 0;

  // Results.
  int32_t final_bps = 0;
  int32_t qos = -1;
  std::atomic<int32_t> HasResults{0};

  // Progress.
  std::atomic<int32_t> streams_run{0};
  std::atomic<bool> final_running{false};
  std::atomic<int64_t> final_start{0};

  // Streams recorded while the test runs, and as arrays once it completed.
  // The front end reads the list while the worker appends and, at the end,
  // converts it: the mutex keeps them apart.
  mutable std::mutex cycles_mutex;
  std::vector<CycleRecord> cycles;
  bool cycles_converted = false;
  std::vector<int32_t> cycle_attempted;
  std::vector<int32_t> cycle_achieved;
  std::vector<int32_t> cycle_loss;

  // The final stream's packets, one slot per sequence number.
  std::vector<PacketRecord> packet_records;

  // How late each packet of the last upstream stream left (microseconds),
  // kept only when asked for; room for the whole stream is taken before its
  // first packet so that the sender allocates nothing per packet.
  bool record_send_lags = false;
  std::vector<int32_t> send_lags_us;

  // Tests put a scripted line in place of the exchanges of one stream: it
  // fills `stream` from the handle's current settings.
  std::function<void(CapacityHandle*)> stream_runner;

  std::thread worker;
};

// The worker body.
void CapacityWorker(CapacityHandle* h);
// One pre-test round from rate r (bytes/s) under the maximum m.
int32_t CapacityPretest(CapacityHandle* h, int64_t r, int64_t m);
// One stream at the handle's settings; false when no socket could be opened.
bool RunStream(CapacityHandle* h);
int CapacityProgress(CapacityHandle* h);

// The exchanges (0 or an engine error code; the stream ones return the loss).
int RequestServerInfo(CapacityHandle* h);
int OpenStreamSocket(CapacityHandle* h);
int32_t ReceiveDownstream(CapacityHandle* h);
int32_t SendBeginUpstreamPacket(CapacityHandle* h);

}  // namespace ombrel::engine
