#pragma once

// Round trips to a test server's latency endpoint (protocol/latency_wire.h)
// on connections of their own, beside a speed test's data connections: a TCP
// line echo on the server's HTTP port, set up once so that each round trip
// times only a request and its answer, and a UDP echo. One probe of each
// goes out every interval; the TCP echo holds one probe at a time, so a
// round that finds the previous one unanswered sends none on TCP.
//
// The prober first measures the idle line on the caller's thread, then goes
// on on a thread of its own for as long as the transfer runs; only probes
// sent while it records count as loaded. Every count, size and wait is
// bounded: a server that does not answer costs at most the loss timeout per
// probe and the drain at the end.

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "engine/core/engine_socket.h"
#include "engine/speed/latency_figures.h"
#include "protocol/latency_wire.h"

namespace ombrel::engine {

enum class LatencyMethod { kUdp = 0, kTcp = 1 };

class LatencyProber {
 public:
  struct Timing {
    int interval_ms = 100;
    // A probe still unanswered this long after it went out is lost.
    int lost_after_ms = 3000;
    // After the last probe, answers still due are awaited this long at most.
    int drain_ms = 1000;
    // Samples kept per method and phase; probes beyond are measured but not
    // kept.
    size_t max_samples = 8192;
  };

  // `terminate` (may be null) ends every wait at its next check.
  explicit LatencyProber(const std::atomic<int32_t>* terminate);
  LatencyProber(const std::atomic<int32_t>* terminate, Timing timing);
  ~LatencyProber();
  LatencyProber(const LatencyProber&) = delete;
  LatencyProber& operator=(const LatencyProber&) = delete;

  // Opens the TCP echo on host:http_port and, when udp_port is not 0, the
  // UDP echo, both through the run's target gate. True when at least one is
  // open; what failed is logged.
  bool Open(const char* host, int http_port, int udp_port);
  bool has(LatencyMethod m) const;

  // Sends `count` probes of each open method, one round per interval, on
  // the calling thread, and waits for their answers: the idle round trips.
  void RunIdle(int count);
  // Goes on probing on a thread of its own until Stop. False when the
  // thread cannot start (the prober then measures nothing more).
  bool Start();
  // Probes sent while recording are the loaded ones.
  void SetRecording(bool on) { recording_.store(on); }
  // Stops sending, awaits the answers still due (bounded) and joins the
  // thread. Safe to call more than once.
  void Stop();

  // Valid after RunIdle / Stop.
  const std::vector<LatencySample>& idle(LatencyMethod m) const { return channels_[Index(m)].idle; }
  const std::vector<LatencySample>& loaded(LatencyMethod m) const {
    return channels_[Index(m)].loaded;
  }

 private:
  enum class Phase { kNone, kIdle, kLoaded };
  struct Pending {
    uint32_t sequence = 0;
    int64_t sent_us = 0;
    Phase phase = Phase::kNone;
    size_t index = 0;  // of the sample in its phase's list
  };
  struct Channel {
    EngineSocketPtr socket;
    uint32_t next_sequence = 0;
    std::deque<Pending> pending;
    protocol::latency::LineReader lines;  // TCP only
    std::vector<LatencySample> idle;
    std::vector<LatencySample> loaded;
  };
  static size_t Index(LatencyMethod m) { return static_cast<size_t>(m); }

  bool OpenTcp(const char* host, int port);
  bool OpenUdp(const char* host, int port);
  // Sends `rounds` rounds (-1: until stopped), then drains.
  void Loop(int rounds, Phase phase);
  void SendRound(Phase phase);
  void Send(LatencyMethod m, Phase phase);
  // Waits for answers until `until_us` at most and reads every one there is.
  void Receive(int64_t until_us);
  void ReadUdp();
  void ReadTcp();
  void Answered(Channel* c, uint32_t sequence, int64_t now_us, bool refused);
  void ExpireLost(int64_t now_us);
  void Drain();
  void CloseChannel(LatencyMethod m, const char* why);
  bool Stopping() const;
  int64_t Earliest() const;
  std::vector<LatencySample>* Samples(Channel* c, Phase phase);

  const std::atomic<int32_t>* terminate_;
  Timing timing_;
  Channel channels_[2];
  std::atomic<bool> recording_{false};
  std::atomic<bool> stop_{false};
  bool refused_logged_ = false;
  std::thread thread_;
};

}  // namespace ombrel::engine
