// The capacity search: pre-test rounds of 2-second streams whose rate rises
// while they are loss-free and falls on heavy loss, then a 4-second final
// stream at the best rate found, whose figures are the test's result.

#include <algorithm>
#include <vector>

#include "engine/capacity/capacity_handle.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/speed/analysis.h"

namespace ombrel::engine {

namespace {

int64_t Now() {
  return EngineClock().NowMs();
}

bool Terminated(const CapacityHandle* h) {
  return h->Terminate.load() != 0;
}

void SleepUnlessTerminated(CapacityHandle* h, int ms) {
  const int64_t end = Now() + ms;
  for (int64_t left = ms; left > 0 && !Terminated(h); left = end - Now()) {
    EngineClock().SleepMs(std::min<int64_t>(left, kReceiveSliceMs));
  }
}

uint32_t Clamp32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

int32_t Bps(int64_t rate) {
  return static_cast<int32_t>(std::clamp<int64_t>(rate * 8, INT32_MIN, INT32_MAX));
}

// Ends the test in state 9 (terminated) or 8 with an error.
void EndTerminated(CapacityHandle* h) {
  h->LastError.store(kErrTerminated);
  (h->run ? *h->run : ActiveRun()).last_error.store(kErrTerminated);
  PublishState(h, kStateTerminated);
}

}  // namespace

bool RunStream(CapacityHandle* h) {
  h->stream = StreamResult{};
  h->server_error_code.store(0);
  h->LastError.store(kErrNone);
  h->packet_records.clear();
  h->packet_records.shrink_to_fit();

  // The server's transfer limit, and the most packets a stream may keep
  // records of, shorten the stream.
  const uint32_t size = static_cast<uint32_t>(h->packet_size);
  const uint32_t allowed = std::min(h->max_transfer / size, kMaxStreamPackets);
  const uint32_t planned = RoundDiv(h->pkts_per_sec, h->stream_length, 1000);
  if (planned > allowed) {
    const uint32_t length = h->pkts_per_sec > 0 ? RoundDiv(allowed, 1000, h->pkts_per_sec) : 0;
    LogPrintf("Stream length reduced from %dms to %dms by max transfer bytes (%d)\n",
              static_cast<int>(h->stream_length), static_cast<int>(length),
              static_cast<int>(h->max_transfer));
    h->stream_length = length;
    h->tot_pkts = allowed;
  } else {
    h->tot_pkts = planned;
  }
  h->max_stream_time =
      static_cast<uint32_t>(uint64_t{h->stream_length} * (100 + kStreamOverrunPercent) / 100);

  if (h->stream_runner) {
    if (h->final_stream) h->packet_records.assign(h->tot_pkts, PacketRecord{});
    h->stream_runner(h);
  } else {
    if (int rc = OpenStreamSocket(h)) {
      h->server_error_code.store(static_cast<uint32_t>(rc));
      h->LastError.store(rc);
      (h->run ? *h->run : ActiveRun()).last_error.store(rc);
      return false;
    }
    if (h->final_stream) {
      try {
        h->packet_records.assign(h->tot_pkts, PacketRecord{});
      } catch (const std::bad_alloc&) {
        h->packet_records.clear();
      }
    }
    if (h->direction == kCapacityUpstream) {
      SendBeginUpstreamPacket(h);
    } else {
      ReceiveDownstream(h);
    }
  }

  const StreamResult& s = h->stream;
  int64_t achieved = 0;
  if (s.valid && s.bytes != 0 && s.elapsed_ms != 0) {
    const uint32_t packets = s.bytes / size;
    const uint32_t r10 = RoundDiv(packets, 10000, s.elapsed_ms);
    LogPrintf("%d bytes (%d packets) received in %dms (%d.%d PktsPerSec)\n",
              static_cast<int>(s.bytes), static_cast<int>(packets), static_cast<int>(s.elapsed_ms),
              static_cast<int>(r10 / 10), static_cast<int>(r10 % 10));
    achieved = static_cast<int64_t>(s.bytes * 8000.0 / s.elapsed_ms);
  }
  const int32_t achieved_bps =
      achieved == 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(achieved, INT32_MAX));
  h->achieved_bps.store(achieved_bps);
  h->received_packet_rate = (s.bytes / size != 0 && s.elapsed_ms != 0)
                                ? static_cast<int32_t>(RoundDiv(s.bytes / size, 1000, s.elapsed_ms))
                                : 0;
  {
    std::lock_guard lock(h->cycles_mutex);
    h->cycles.push_back({static_cast<int32_t>(h->attempted_bps), achieved_bps, s.loss});
  }
  h->socket.reset();
  h->streams_run.fetch_add(1);
  return true;
}

int32_t CapacityPretest(CapacityHandle* h, int64_t r, int64_t m) {
  h->max_bw_no_loss = h->max_bw_slight_loss = h->min_bw_loss = 0;
  int n = 0;
  bool done = false;
  int64_t result = -1;
  bool prefer_higher = true;
  const int64_t size = h->packet_size;
  while (!Terminated(h) && !done && result < 0 && LoadState(h->State) == kStateTesting &&
         !(h->max_bw_no_loss != 0 && h->min_bw_loss != 0 &&
           h->min_bw_loss - h->max_bw_no_loss <= kRoundResolution)) {
    int pause = 500;
    h->stream_length = kPretestStreamMs;
    h->pkts_per_sec = Clamp32(r / size);
    if (h->pkts_per_sec == 0) {
      LogText("Packet rate too low - test failed\n");
      // A failed test always says why.
      FailHandle(h, kErrInsufficientBandwidth);
      break;
    }
    h->attempted_bps = Clamp32(8 * r);
    LogText("\n--------------------------------------------------------\n");
    LogPrintf("Cycle %d\nAttempt to stream bandwidth: %ubps (%d pkts/sec, %d bytes/pkt)...\n",
              n + 1, h->attempted_bps, static_cast<int>(h->pkts_per_sec), h->packet_size);
    h->final_stream = false;
    const bool ran = RunStream(h);
    const int32_t loss = h->stream.loss;
    if (loss > 0) pause = h->delay_after_loss;
    const int32_t achieved = h->achieved_bps.load();
    if (ran && achieved > 0 && h->console_echo != 0) {
      LogPrintf("Achieved %dkbps with loss=%d.%02d%%\n", achieved / 1000, loss / 100, loss % 100);
    }

    // The rate the stream's loss is charged to.
    int64_t charged = r;
    if (!h->stream.valid) {
      LogText(h->stream.server_error
                  ? "Cannot measure bandwidth - the server does not support testing this fast\n"
                  : "Speed test failed to complete\n");
      h->min_bw_loss = static_cast<int32_t>(r);
      charged = 9 * r / 10;
      prefer_higher = false;
      if (charged < h->max_bw_no_loss) {
        result = h->max_bw_no_loss;
        done = true;
      }
    } else if (loss > 9900) {
      h->min_bw_loss = static_cast<int32_t>(r);
      charged = r / 2;
      prefer_higher = false;
    }

    int64_t next = 0;
    auto increase = [&] {
      if (charged >= m) {
        LogPrintf("Bandwidth limit reached (%dbps)\n", Bps(m));
        h->bandwidth_limit_reached = true;
        result = m;
        next = charged;
      } else if (h->stream.elapsed_ms >= h->max_stream_time) {
        LogPrintf(
            "Buffering or device limit detected. Elapsed stream time (%dms) exceeds max "
            "stream time (%dms)\n",
            static_cast<int>(h->stream.elapsed_ms), static_cast<int>(h->max_stream_time));
        result = charged;
        done = true;
        next = charged;
      } else {
        next = std::min(12 * charged / 10, m);
      }
      if (h->min_bw_loss > 0 && next > h->min_bw_loss) done = true;
    };
    if (loss <= h->no_loss) {
      if (charged > h->max_bw_no_loss) {
        LogPrintf("MaxBwWithNoLoss = %d\n", Bps(charged));
        h->max_bw_no_loss = static_cast<int32_t>(charged);
      }
      increase();
    } else if (loss < h->significant_loss) {
      if (h->max_bw_slight_loss == 0 || charged > h->max_bw_slight_loss) {
        LogPrintf("MaxBwWithSlightLoss = %d\n", Bps(charged));
        h->max_bw_slight_loss = static_cast<int32_t>(charged);
      }
      if (h->max_bw_no_loss != 0) {
        increase();
      } else {
        next = charged / 2;
      }
    } else {
      if (h->max_bw_no_loss > 0 || h->max_bw_slight_loss > 0) {
        if (h->min_bw_loss == 0 || charged < h->min_bw_loss) {
          LogPrintf("MinBwWithLoss = %d\n", Bps(charged));
          h->min_bw_loss = static_cast<int32_t>(charged);
        }
        prefer_higher = true;
      }
      if (h->max_bw_no_loss > 0) {
        result = h->min_bw_loss;
        done = true;
        next = charged;
      } else {
        next = charged / 2;
      }
    }

    if (next == 0) {
      LogText("No data received - check packet size\n");
      done = true;
    } else if (!done && result <= 0) {
      ++n;
      if (n >= kMaxRoundCycles) {
        LogText("Capacity Pre-test iteration limit reached. Check initial bandwidth\n");
        result = next;
        done = true;
      } else {
        LogPrintf("Test bandwidth: %ld, %ld\n", static_cast<long>(8 * int64_t{h->max_bw_no_loss}),
                  static_cast<long>(8 * int64_t{h->min_bw_loss}));
      }
    }
    if (Terminated(h)) {
      EndTerminated(h);
    } else {
      SleepUnlessTerminated(h, pause);
    }
    r = next;
  }
  if (h->max_bw_no_loss == 0) h->max_bw_no_loss = h->max_bw_slight_loss;
  if (LoadState(h->State) != kStateTerminated && result <= 0) {
    result = prefer_higher ? std::max(h->max_bw_no_loss, h->min_bw_loss)
                           : std::min(h->max_bw_no_loss, h->min_bw_loss);
  }
  if (result > 0) {
    LogPrintf("Capacity pre-test result is %dbps\n", Bps(result));
  } else {
    LogText("Capacity pre-test failed\n");
  }
  return static_cast<int32_t>(std::clamp<int64_t>(result, INT32_MIN, INT32_MAX));
}

void CapacityWorker(CapacityHandle* h) {
  h->Busy.store(1);
  if (int rc = RequestServerInfo(h)) {
    FailHandle(h, rc);
  } else {
    // Rates in bytes per second. The server's figures are untrusted: a rate
    // stays where its bps fits a cycle record.
    int64_t m = h->max_bandwidth;
    if (h->page_max_rate > 0) m = std::min<int64_t>(int64_t{h->page_max_rate} * 1000, m);
    m = std::min(m, kMaxRate);
    // An initial bandwidth below zero reads as no limit of its own.
    const uint64_t asked = h->initial_kbps < 0 ? UINT64_MAX : uint64_t(h->initial_kbps) * 1000;
    const uint64_t initial_bps = std::min<uint64_t>(asked, static_cast<uint64_t>(8 * m));
    int64_t r = static_cast<int64_t>(initial_bps / 8);
    const int64_t p = int64_t{h->max_packet_rate} * h->packet_size;

    LogPrintf("Max data rate = %d bytes per second\n",
              static_cast<int>(std::min<int64_t>(int64_t{h->page_max_rate} * 1000, INT32_MAX)));
    if (initial_bps / 1000 == static_cast<uint64_t>(std::max(h->initial_kbps, 0)) &&
        h->initial_kbps >= 0) {
      LogPrintf("Initial bandwidth =  %dkbps\n", static_cast<int>(initial_bps / 1000));
    } else {
      LogPrintf("Initial bandwidth limited to %dkbps by data rate limit\n",
                static_cast<int>(initial_bps / 1000));
    }
    LogPrintf("Packet size =  %d bytes\n", h->packet_size);
    LogPrintf("Max packet rate = %d (%u kbps)\n", static_cast<int>(h->max_packet_rate),
              RoundDiv(Clamp32(p), 8, 1000));
    LogPrintf("Significant loss is %d.%02d%%\n", h->significant_loss / 100,
              h->significant_loss % 100);
    LogPrintf("No loss is %d.%02d%%\n", h->no_loss / 100, h->no_loss % 100);
    LogPrintf("Delay after loss is %dms\n", h->delay_after_loss);
    LogPrintf("Pre-test confirmations = %d\n", h->confirmations);
    if (p < m) {
      LogPrintf("MaxPacketRate (%d) reduces MaxBandwidth to %d bps\n",
                static_cast<int>(h->max_packet_rate), Bps(p));
      m = p;
    }

    h->HasResults.store(0);
    PublishState(h, kStateTesting);
    int32_t best = 0;
    for (int round = 0; !Terminated(h);) {
      if (LoadState(h->State) != kStateTesting) break;
      if (round >= h->confirmations || h->bandwidth_limit_reached) break;
      ++round;
      LogPrintf("\nUDP Capacity pretest %d of %d\n", round, h->confirmations);
      const int32_t result = CapacityPretest(h, r, m);
      best = std::max(best, result);
      r = h->max_bw_no_loss > 0       ? h->max_bw_no_loss
          : h->max_bw_slight_loss > 0 ? h->max_bw_slight_loss
          : result > 0                ? result
                                      : r / 2;
    }

    if (LoadState(h->State) == kStateTesting) {
      if (best <= 0) {
        LogText("Failed to measure line capacity\n");
        FailHandle(h, kErrNoData);
      } else if (!Terminated(h)) {
        h->stream_length = kFinalStreamMs;
        h->pkts_per_sec = static_cast<uint32_t>(best / h->packet_size);
        h->attempted_bps = Clamp32(8 * int64_t{best});
        LogPrintf("\nFinal test with bandwidth = %ubps\n", h->attempted_bps);
        h->final_start.store(Now());
        h->final_running.store(true);
        h->final_stream = true;
        const bool ran = RunStream(h);
        if (Terminated(h)) {
          // Ends below, in state 9.
        } else if (!ran || !h->stream.valid) {
          LogText("Failed to measure line capacity\n");
          FailHandle(h, kErrNoData);
        } else {
          h->final_bps = h->achieved_bps.load();
          if (h->final_bps > 0) {
            LogPrintf("Final reading: Achieved %uKbps with loss=%0.3f%%\n",
                      static_cast<unsigned>(h->final_bps / 1000), h->stream.loss / 100.0);
          } else {
            LogText("Final test failed to measure bandwidth\n");
          }
          std::vector<DataTime> list;
          list.reserve(h->packet_records.size());
          for (const PacketRecord& rec : h->packet_records) list.push_back({rec.time, rec.bytes});
          h->qos = CalcQos(list, 0, 5);
          if (h->final_bps > 0) {
            LogPrintf("UDP %s capacity is around %dKbps at %d bytes per packet\n",
                      h->direction == kCapacityUpstream ? "upstream" : "downstream",
                      h->final_bps / 1000, h->packet_size);
          }
          // The arrays are complete before the state says so.
          {
            std::lock_guard lock(h->cycles_mutex);
            for (const CycleRecord& c : h->cycles) {
              h->cycle_attempted.push_back(c.attempted_bps);
              h->cycle_achieved.push_back(c.achieved_bps);
              h->cycle_loss.push_back(c.loss);
            }
            h->cycles.clear();
            h->cycles_converted = true;
          }
          h->HasResults.store(1);
          PublishState(h, kStateComplete);
        }
      }
    }
    // However it stopped, a test that has not ended says so: a poller must
    // never be left waiting on state 4.
    const int state = LoadState(h->State);
    if (state != kStateComplete && state != kStateFailed && state != kStateTerminated) {
      if (Terminated(h)) {
        EndTerminated(h);
      } else {
        FailHandle(h, kErrNoData);
      }
    }
  }
  h->final_running.store(false);
  h->socket.reset();
  EndThreadLog();
  h->Busy.store(0);
}

int CapacityProgress(CapacityHandle* h) {
  const int32_t delay = h->ticket_delay.load();
  const int64_t now = Now();
  if (delay > 0) {
    const int64_t waited = std::max<int64_t>(0, now - h->ticket_start.load());
    return static_cast<int>(
        std::min<uint32_t>(100, RoundDiv(Clamp32(waited), 100, static_cast<uint32_t>(delay))));
  }
  if (h->final_running.load()) {
    const int64_t ran = std::max<int64_t>(0, now - h->final_start.load());
    return static_cast<int>(std::min<int64_t>(100, 75 + ran * 25 / kFinalStreamMs));
  }
  return std::min(75, 10 * h->streams_run.load());
}

}  // namespace ombrel::engine
