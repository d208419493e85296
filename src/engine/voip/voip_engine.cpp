/*
 * Implements the C entry points of the VoIP test handle. CreateVoipTest validates the caller's
 * figures, derives the stream sizes and publishes the magic word last. The option setters write
 * plain fields only while Started is false. StartVoipTest hands the handle to VoipTestWorker, and
 * the getters read what that worker wrote. Result getters pass through Ended, which answers only
 * once the published state is at least kStateComplete, and the per-direction ones also need that
 * direction's done flag. The caller's thread and the worker share only the atomics: State,
 * Terminate, LastError, the progress counters, ticket timing, report and group ids.
 */
#include "engine/voip/voip_engine.h"

#include <algorithm>
#include <random>
#include <system_error>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/run_info.h"
#include "engine/voip/voip_handle.h"

namespace ombrel::engine {

namespace {

// Every entry point starts here, so a null or foreign pointer is refused before any field is
// touched.
int Check(const VoipTestHandle* h) {
  return CheckHandle(h, kMagicVoip);
}

template <typename T>
void Put(T* out, T value) {
  // Each getter output is optional: a null pointer simply skips that value.
  if (out != nullptr) *out = value;
}

// Options change only before the worker starts; the worker reads them freely.
bool Started(const VoipTestHandle* h) {
  // Any one of the three signs is enough: a worker thread that exists, the busy flag, or a state
  // past initialising. This is why a finished or failed handle can neither be reconfigured nor
  // started again.
  return h->Busy.load() != 0 || h->worker.joinable() || LoadState(h->State) != kStateInitialising;
}

// Results are whole once the worker has published its last state.
int Ended(const VoipTestHandle* h) {
  if (int rc = Check(h)) return rc;
  // The worker writes every result before it publishes its last state.
  if (LoadState(h->State) < kStateComplete) return kErrTestBusy;
  return kErrNone;
}

int Direction(const VoipTestHandle* h, bool upstream, const VoipDirection** out) {
  if (int rc = Ended(h)) return rc;
  const VoipDirection& d = upstream ? h->up : h->down;
  // A direction whose stream never ran or never finished reports kErrNoData, even when the test as
  // a whole completed.
  if (!d.done) return kErrNoData;
  *out = &d;
  return kErrNone;
}

int Jitter(VoipTestHandle* h, bool upstream, int* average, int* maximum) {
  const VoipDirection* d = nullptr;
  if (int rc = Direction(h, upstream, &d)) return rc;
  Put(average, static_cast<int>(d->figures.avg_jitter10));
  Put(maximum, static_cast<int>(d->figures.max_jitter10));
  return kErrNone;
}

int Packets(VoipTestHandle* h, bool upstream, int* order, int* loss, int* discards) {
  const VoipDirection* d = nullptr;
  if (int rc = Direction(h, upstream, &d)) return rc;
  Put(order, static_cast<int>(d->figures.order_pct100));
  Put(loss, static_cast<int>(d->figures.loss_pct100));
  Put(discards, static_cast<int>(d->figures.discard_pct100));
  return kErrNone;
}

int Mos(VoipTestHandle* h, bool upstream, int* mos10) {
  const VoipDirection* d = nullptr;
  if (int rc = Direction(h, upstream, &d)) return rc;
  Put(mos10, static_cast<int>(d->mos10));
  return kErrNone;
}

int EModel(VoipTestHandle* h, bool upstream, int* rfactor10, int* emos100) {
  const VoipDirection* d = nullptr;
  if (int rc = Direction(h, upstream, &d)) return rc;
  Put(rfactor10, static_cast<int>(d->rfactor10));
  Put(emos100, static_cast<int>(d->emos100));
  return kErrNone;
}

// The detail getters: `first` and `count` come from the caller; only
// positions inside the stream are read.
int Detail(VoipTestHandle* h, bool upstream, bool loss, int* values, int first, int count) {
  const VoipDirection* d = nullptr;
  if (int rc = Direction(h, upstream, &d)) return rc;
  // The stream's length comes from the received times, and sent_ms is indexed in step with it, so
  // the two are expected to be the same length.
  const int n = static_cast<int>(d->received_ms.size());
  // A start outside the stream is kErrNoData and is checked before the output buffer, so a null
  // buffer with a bad start still reports no data.
  if (first < 0 || first >= n) return kErrNoData;
  if (values == nullptr || count < 0) return kErrInvalidParameter;
  std::vector<int32_t> jitter;
  if (!loss) {
    // Deviations are computed for the whole stream even when count asks for fewer; a lost packet
    // keeps 0.
    jitter.assign(d->received_ms.size(), 0);
    for (size_t i = 0; i < jitter.size(); ++i) {
      if (d->received_ms[i] == voip::kLost) continue;
      // Transit in tenths of ms, widened to 64 bits so that the difference and the factor of 10
      // cannot overflow; e.g. sent 100, received 130 gives 300.
      const int64_t transit10 = (int64_t{d->received_ms[i]} - d->sent_ms[i]) * 10;
      // Deviation from the stream's mean transit. With a mean of 250 tenths, the 300 above stores
      // 50. Extreme values are pinned inside the int32 range.
      jitter[i] = static_cast<int32_t>(
          std::clamp<int64_t>(transit10 - d->figures.mean_transit10, INT32_MIN + 1, INT32_MAX));
    }
  }
  for (int i = 0; i < count; ++i) {
    const int64_t at = int64_t{first} + i;
    // first + i is computed in 64 bits, so a count reaching past INT_MAX cannot wrap; slots past
    // the end are still written, as -1 for loss and 0 for delay.
    if (at >= n) {
      values[i] = loss ? -1 : 0;
      continue;
    }
    const bool lost = d->received_ms[static_cast<size_t>(at)] == voip::kLost;
    values[i] = loss ? (lost ? 1 : 0) : jitter[static_cast<size_t>(at)];
  }
  return kErrNone;
}

std::string Bounded(const char* text) {
  if (text == nullptr) return {};
  std::string s(text);
  // Text is cut to kVoipMaxTextLength bytes, and a null pointer becomes an empty string.
  if (s.size() > static_cast<size_t>(kVoipMaxTextLength)) s.resize(kVoipMaxTextLength);
  return s;
}

}  // namespace

int CreateVoipTest(VoipTestHandle** handle, const char* session_id, const char* server,
                   const char* report_server, int bytes_per_packet, int seconds,
                   int packets_per_second, int discard_ms, int lines, int priority, int do_register,
                   int do_invite, int do_bye, int console_echo) {
  // *handle is cleared first, so every failure below leaves the caller with null.
  if (handle == nullptr) return kErrInvalidParameter;
  *handle = nullptr;
  // An empty server is reported as unreachable rather than as an invalid parameter.
  if (server == nullptr || server[0] == '\0') return kErrServerUnreachable;
  // Every figure below divides by these or sizes memory with them.
  if (seconds < 1 || seconds > kVoipMaxSeconds || packets_per_second < 1 || lines < 1 ||
      lines > kVoipMaxLines || discard_ms < 0 || discard_ms > kVoipMaxDiscardMs ||
      int64_t{packets_per_second} * lines > kVoipMaxPacketsPerSecond) {
    return kErrInvalidParameter;
  }
  // Only a non-negative value changes the engine log's echo setting.
  if (console_echo >= 0) SetConsoleEcho(console_echo);
  // Until the release below, the unique_ptr frees the half-built handle on every early return.
  std::unique_ptr<VoipTestHandle> owned = MakeOrNull<VoipTestHandle>();
  if (!owned) return kErrNoResource;
  VoipTestHandle* h = owned.get();
  h->server.reset(CreateServerConfig(server));
  if (!h->server) return kErrNoResource;
  if (report_server != nullptr && report_server[0] != '\0') {
    h->report_server.reset(CreateServerConfig(report_server));
    if (!h->report_server) return kErrNoResource;
  }
  // A null session id takes the engine's default, and a given one is bounded.
  h->session_id = session_id != nullptr ? Bounded(session_id) : GetDefaultSessionId();
  if (bytes_per_packet > static_cast<int>(protocol::voip::kMaxPacketSize)) {
    LogPrintf("VoipTest Packet Size limited to %d bytes\r\n",
              static_cast<int>(protocol::voip::kMaxPacketSize));
  }
  // The warning above only logs; the size that is actually kept comes from ClampPacketSize.
  h->packet_size = protocol::voip::ClampPacketSize(bytes_per_packet);
  h->lines = lines;
  // From here on the rate is for all lines together: 50 pps on 3 lines is stored as 150.
  h->packets_per_second = packets_per_second * lines;
  h->seconds = seconds;
  if (int64_t{h->packets_per_second} * h->seconds > kVoipMaxPacketsPerTest) {
    // The duration is shortened instead of failing: 1000 pps for 600 s is 600000 packets, so
    // seconds becomes 300000 / 1000 = 300.
    h->seconds = kVoipMaxPacketsPerTest / h->packets_per_second;
    LogPrintf("CreateVoipTest: Packets per test limited to %d\r\n",
              h->packets_per_second * h->seconds);
  }
  h->packets_per_test = h->packets_per_second * h->seconds;
  h->discard_ms = discard_ms;
  // Priority is pinned to 0..65535 before the narrowing cast, so a negative value becomes 0.
  h->priority = static_cast<uint16_t>(std::clamp(priority, 0, 65535));
  h->sip_flags = (do_register != 0 ? kSipRegister : 0) | (do_invite != 0 ? kSipInvite : 0) |
                 (do_bye != 0 ? kSipBye : 0);
  LogPrintf("Duration=%ds, pps=%d, ppt=%d, bpp=%d\r\n", h->seconds, h->packets_per_second,
            h->packets_per_test, static_cast<int>(h->packet_size));
  // Session words the server tells sessions apart by: random, so that two
  // agents behind one address never meet.
  std::random_device random;
  // Two 32-bit words, drawn separately from std::random_device.
  h->session = {static_cast<uint32_t>(random()), static_cast<uint32_t>(random())};
  h->run = CurrentRun();
  // The magic word is stored last, with release ordering, so Check succeeds only on a fully
  // initialised handle.
  h->Magic.store(kMagicVoip, std::memory_order_release);
  // From here the caller owns the handle, until DestroyVoipTest.
  *handle = owned.release();
  return kErrNone;
}

int SetVoipRttTests(VoipTestHandle* h, int count) {
  if (int rc = Check(h)) return rc;
  if (Started(h)) return kErrTestBusy;
  // Out-of-range counts are clamped rather than refused; 0 turns round-trip tests off.
  h->rtt_tests = std::clamp(count, 0, kVoipMaxRttTests);
  return kErrNone;
}

int SetVoipJitterMode(VoipTestHandle* h, int rfc_jitter) {
  if (int rc = Check(h)) return rc;
  if (Started(h)) return kErrTestBusy;
  h->rfc_jitter = rfc_jitter != 0;
  return kErrNone;
}

int SetVoipSipOptions(VoipTestHandle* h, int udp, int alg) {
  if (int rc = Check(h)) return rc;
  if (Started(h)) return kErrTestBusy;
  // Only the UDP and ALG bits are replaced; the REGISTER, INVITE and BYE bits set at creation are
  // kept. Only the low bit of each argument counts.
  h->sip_flags = (h->sip_flags & ~(kSipUdp | kSipAlg)) | ((udp & 1) != 0 ? kSipUdp : 0) |
                 ((alg & 1) != 0 ? kSipAlg : 0);
  return kErrNone;
}

int SetVoipCSeqBase(VoipTestHandle* h, int cseq_base) {
  if (int rc = Check(h)) return rc;
  if (Started(h)) return kErrTestBusy;
  h->cseq_base = cseq_base;
  return kErrNone;
}

int SetVoipProxyFlag(VoipTestHandle* h, int proxy) {
  if (int rc = Check(h)) return rc;
  if (Started(h)) return kErrTestBusy;
  h->proxy = proxy;
  return kErrNone;
}

int SetVoipGroupId(VoipTestHandle* h, int group_id) {
  if (int rc = Check(h)) return rc;
  if (Started(h)) return kErrTestBusy;
  h->group_id.store(group_id);
  return kErrNone;
}

int SetVoipStun(VoipTestHandle* h, int enabled, const char* host, int port) {
  if (int rc = Check(h)) return rc;
  if (Started(h)) return kErrTestBusy;
  if (port < 0 || port > 65535) return kErrInvalidParameter;
  h->stun_enabled = enabled != 0;
  // A null host is stored as an empty string.
  h->stun_host = Bounded(host);
  h->stun_port = static_cast<uint16_t>(port);
  return kErrNone;
}

int StartVoipTest(VoipTestHandle* h, int wait) {
  if (int rc = Check(h)) return rc;
  // Each handle runs once.
  if (Started(h)) return kErrTestBusy;
  // Stop and error flags are reset before the worker exists, so it never sees a stale request.
  h->Terminate.store(0);
  h->LastError.store(kErrNone);
  return StartHandleWorker(h, wait, [h] { VoipTestWorker(h); });
}

int TerminateVoipTest(VoipTestHandle* h) {
  if (int rc = Check(h)) return rc;
  // Only raises the flag; the worker is expected to notice it and stop, and the handle stays
  // usable.
  h->Terminate.store(1);
  return kErrNone;
}

int DestroyVoipTest(VoipTestHandle* h) {
  return DestroyHandle(h, kMagicVoip, DestroyLog::kWhenRunning);
}

int GetVoipTestState(VoipTestHandle* h, int* state) {
  return GetHandleState(h, kMagicVoip, state);
}

int GetVoipTestProgress(VoipTestHandle* h, int* percent) {
  if (int rc = Check(h)) return rc;
  // A failed test answers with its error code instead of a percentage.
  if (LoadState(h->State) == kStateFailed) return h->LastError.load();
  const int32_t delay = h->ticket_delay.load();
  int p = 0;
  if (delay > 0) {
    const int64_t waited = EngineClock().NowMs() - h->ticket_start.load();
    // While a ticket delay is set, progress is the waited share of that delay, rounded to the
    // nearest percent: waited 510 ms of 2000 gives (51000 + 1000) / 2000 = 26.
    p = static_cast<int>(std::clamp<int64_t>((waited * 100 + delay / 2) / delay, 0, 100));
  } else {
    // Otherwise it is the mean of the two directions' progress, as integer division.
    p = (h->up_percent.load() + h->down_percent.load()) / 2;
  }
  Put(percent, std::clamp(p, 0, 100));
  return kErrNone;
}

int GetVoipPacketsPerTest(VoipTestHandle* h, int* packets) {
  if (int rc = Check(h)) return rc;
  // This needs no finished test; the value is fixed when the handle is created.
  Put(packets, h->packets_per_test);
  return kErrNone;
}

int GetVoipUpJitter(VoipTestHandle* h, int* average, int* maximum) {
  return Jitter(h, true, average, maximum);
}
int GetVoipDownJitter(VoipTestHandle* h, int* average, int* maximum) {
  return Jitter(h, false, average, maximum);
}
int GetVoipUpPackets(VoipTestHandle* h, int* order, int* loss, int* discards) {
  return Packets(h, true, order, loss, discards);
}
int GetVoipDownPackets(VoipTestHandle* h, int* order, int* loss, int* discards) {
  return Packets(h, false, order, loss, discards);
}
int GetVoipUpMos(VoipTestHandle* h, int* mos10) {
  return Mos(h, true, mos10);
}
int GetVoipDownMos(VoipTestHandle* h, int* mos10) {
  return Mos(h, false, mos10);
}
int GetVoipUpEModel(VoipTestHandle* h, int* rfactor10, int* emos100) {
  return EModel(h, true, rfactor10, emos100);
}
int GetVoipDownEModel(VoipTestHandle* h, int* rfactor10, int* emos100) {
  return EModel(h, false, rfactor10, emos100);
}
int GetVoipUpDelayDetail(VoipTestHandle* h, int* values, int first, int count) {
  return Detail(h, true, false, values, first, count);
}
int GetVoipDownDelayDetail(VoipTestHandle* h, int* values, int first, int count) {
  return Detail(h, false, false, values, first, count);
}
int GetVoipUpLossDetail(VoipTestHandle* h, int* values, int first, int count) {
  return Detail(h, true, true, values, first, count);
}
int GetVoipDownLossDetail(VoipTestHandle* h, int* values, int first, int count) {
  return Detail(h, false, true, values, first, count);
}

int GetVoipRtt(VoipTestHandle* h, int* minimum, int* average, int* maximum, const int32_t** samples,
               int* count) {
  if (int rc = Ended(h)) return rc;
  // The round-trip record is absent when no round trip was measured.
  if (!h->rtt) return kErrNoData;
  Put(minimum, h->rtt->minimum);
  Put(average, h->rtt->average);
  Put(maximum, h->rtt->maximum);
  // The pointer aims into the handle's own vector and is valid only until the handle is destroyed.
  Put(samples, static_cast<const int32_t*>(h->rtt->samples.data()));
  Put(count, static_cast<int>(h->rtt->samples.size()));
  return kErrNone;
}

int GetVoipSipResults(VoipTestHandle* h, int* register_ms, int* invite_ms, int* bye_ms) {
  if (int rc = Ended(h)) return rc;
  Put(register_ms, static_cast<int>(h->sip.register_ms));
  Put(invite_ms, static_cast<int>(h->sip.invite_ms));
  Put(bye_ms, static_cast<int>(h->sip.bye_ms));
  return kErrNone;
}

int GetVoipSipAlg(VoipTestHandle* h, int* alg) {
  if (int rc = Ended(h)) return rc;
  // Without the ALG option the result is -1, whatever the worker stored.
  Put(alg, (h->sip_flags & kSipAlg) != 0 ? static_cast<int>(h->sip.alg) : -1);
  return kErrNone;
}

int GetVoipStunResult(VoipTestHandle* h, int* result) {
  if (int rc = Ended(h)) return rc;
  // -1 when STUN is off, else 1 or 0 from the outcome.
  Put(result, !h->stun_enabled ? -1 : h->stun.success ? 1 : 0);
  return kErrNone;
}

int GetVoipStunMs(VoipTestHandle* h, int* ms) {
  if (int rc = Ended(h)) return rc;
  Put(ms, h->stun_enabled && h->stun.success ? static_cast<int>(h->stun.ms) : -1);
  return kErrNone;
}

int GetVoipStunMapped(VoipTestHandle* h, uint32_t* address, int* port) {
  if (int rc = Ended(h)) return rc;
  // The mapping is readable only from a successful, enabled test.
  if (!h->stun_enabled || !h->stun.success) return kErrNoData;
  Put(address, h->stun.mapped_address);
  Put(port, static_cast<int>(h->stun.mapped_port));
  return kErrNone;
}

int GetVoipReportId(VoipTestHandle* h, int* report_id) {
  if (int rc = Check(h)) return rc;
  // Read with Check only, not Ended, so it can be polled while the test runs.
  Put(report_id, static_cast<int>(h->report_id.load()));
  return kErrNone;
}

int GetVoipGroupId(VoipTestHandle* h, int* group_id) {
  if (int rc = Check(h)) return rc;
  Put(group_id, static_cast<int>(h->group_id.load()));
  return kErrNone;
}

}  // namespace ombrel::engine
