#include "engine/speed/speed_engine.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <new>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/speed/speed_handle.h"
#include "platform/clock.h"

namespace ombrel::engine {

namespace {

int Check(const SpeedTestHandle* h) {
  return CheckHandle(h, kMagicSpeed);
}
int CheckResult(const SpeedTestHandle* h) {
  return CheckResultGetter(h, kMagicSpeed);
}

// Outputs of a getter are written only when it succeeds (rc 0).
template <typename T>
void Put(T* out, T value) {
  if (out != nullptr) *out = value;
}

}  // namespace

int CreateSpeedTest(int direction, SpeedTestHandle** handle, const char* server, int test_length_ms,
                    int console_echo) {
  if (handle == nullptr) return kErrInvalidParameter;
  *handle = nullptr;
  if (test_length_ms > kMaxSpeedTestLengthMs) return kErrInvalidParameter;
  if (console_echo >= 0) SetConsoleEcho(console_echo);
  CServerConfig* config = CreateServerConfig(server != nullptr ? server : "");
  if (config == nullptr) return kErrNoResource;
  std::unique_ptr<SpeedTestHandle> owned = MakeOrNull<SpeedTestHandle>();
  if (!owned) {
    FreeServerConfig(config);
    return kErrNoResource;
  }
  SpeedTestHandle* h = owned.get();
  h->server.reset(config);
  h->direction = direction == kSpeedUpload ? kSpeedUpload : kSpeedDownload;
  h->test_length = test_length_ms <= 0 ? kDefaultSpeedTestLengthMs : test_length_ms;
  h->run_length = h->test_length;
  srand(static_cast<unsigned>(time(nullptr)));
  h->run = CurrentRun();
  h->Magic.store(kMagicSpeed, std::memory_order_release);
  // From here the caller owns the handle, until DestroySpeedTest.
  *handle = owned.release();
  return kErrNone;
}

int SetSpeedTestBufferSizes(SpeedTestHandle* h, int receive_bytes, int send_bytes) {
  if (int rc = Check(h)) return rc;
  if (receive_bytes > kMaxSpeedSocketBuffer || send_bytes > kMaxSpeedSocketBuffer) {
    return kErrInvalidParameter;
  }
  h->receive_buffer = receive_bytes;
  h->send_buffer = send_bytes;
  return kErrNone;
}

int SetSpeedTestTransport(SpeedTestHandle* h, int transport) {
  if (int rc = Check(h)) return rc;
  if (transport < 0 || transport > kTransportHttp) return kErrInvalidParameter;
  h->transport = transport;
  return kErrNone;
}

int SetSpeedTestRttCounts(SpeedTestHandle* h, int before, int after) {
  if (int rc = Check(h)) return rc;
  if (before > kMaxSpeedRttCount || after > kMaxSpeedRttCount) return kErrInvalidParameter;
  h->rtt_before = before;
  h->rtt_after = after;
  return kErrNone;
}

int SetSpeedTestPercentile(SpeedTestHandle* h, int percentile, int mbps_threshold) {
  if (int rc = Check(h)) return rc;
  h->percentile_asked = percentile;
  h->mbps_threshold = mbps_threshold;
  return kErrNone;
}

int SetSpeedTestSessions(SpeedTestHandle* h, int use_count, int count) {
  if (int rc = Check(h)) return rc;
  if (count < 0 || count > kMaxSpeedSessions) return kErrInvalidParameter;
  h->use_session_count = use_count != 0 ? 1 : 0;
  h->session_count = count;
  return kErrNone;
}

int SetSpeedTestLatency(SpeedTestHandle* h, int on) {
  if (int rc = Check(h)) return rc;
  h->latency = on != 0 ? 1 : 0;
  return kErrNone;
}

int StartSpeedTest(SpeedTestHandle* h, int wait) {
  if (int rc = Check(h)) return rc;
  // A second worker on the same record would race the first.
  if (h->Busy.load() != 0) return kErrTestBusy;
  JoinWorkerThread(h->worker);
  h->Terminate.store(0);
  PublishState(h, kStateInitialising);
  h->data_times.clear();
  h->per_ms.reset();
  h->per_ms_length = 0;
  h->merged = speed::AcmMetrics{};
  h->rtt_before_set.reset();
  h->rtt_after_set.reset();
  h->rtt_combined.reset();
  h->latency_figures.reset();

  h->LastError.store(kErrNone);
  return StartHandleWorker(h, wait, [h] { SpeedTestWorker(h); });
}

int TerminateSpeedTest(SpeedTestHandle* h) {
  if (int rc = Check(h)) return rc;
  h->Terminate.store(1);
  return kErrNone;
}

int DestroySpeedTest(SpeedTestHandle* h) {
  // The worker stops its sessions and joins their threads before it ends, so
  // joining it leaves no thread that could touch the record.
  return DestroyHandle(h, kMagicSpeed, DestroyLog::kAlways);
}

int GetSpeedTestState(SpeedTestHandle* h, int* state) {
  return GetHandleState(h, kMagicSpeed, state);
}

int WaitSpeedTestState(SpeedTestHandle* h, int seen, int timeout_ms, int* state) {
  if (int rc = Check(h)) {
    Put(state, 0);
    return rc;
  }
  Put(state, WaitStateChange(h, seen, timeout_ms));
  return kErrNone;
}

int GetSpeedTestProgress(SpeedTestHandle* h, int* percent) {
  if (int rc = Check(h)) return rc;
  if (LoadState(h->State) == kStateFailed) return h->LastError.load();
  uint32_t value = 0;
  const int32_t delay = h->ticket_delay.load();
  if (delay > 0) {
    const int64_t elapsed = EngineClock().NowMs() - h->ticket_start.load();
    value = RoundDiv(static_cast<uint32_t>(std::max<int64_t>(elapsed, 0)), 100,
                     static_cast<uint32_t>(delay));
  } else {
    const int32_t length = h->run_length.load();
    const int32_t span = std::max(h->data_span.load(), 0);
    // A run whose window shrank to nothing is as far as it will get.
    value = length > 0 ? RoundDiv(static_cast<uint32_t>(span), 100, static_cast<uint32_t>(length))
                       : (span > 0 ? 100u : 0u);
  }
  Put(percent, static_cast<int>(std::min<uint32_t>(value, 100)));
  return kErrNone;
}

int GetSpeedTestCurrentSpeed(SpeedTestHandle* h, int* kbps) {
  if (int rc = Check(h)) return rc;
  if (LoadState(h->State) == kStateFailed) return h->LastError.load();
  Put(kbps, static_cast<int>(h->current_kbps.load()));
  return kErrNone;
}

// Every result getter: the rule decides, outputs only on success.
#define SPEED_RESULT_GUARD(h)        \
  do {                               \
    const int rc_ = CheckResult(h);  \
    if (rc_ != kErrNone) return rc_; \
  } while (0)

int GetSpeedTestBandwidth(SpeedTestHandle* h, int* kbps, int* qos) {
  SPEED_RESULT_GUARD(h);
  Put(kbps, h->achieved_kbps);
  Put(qos, h->qos);
  return kErrNone;
}

int GetSpeedTestLineSpeed(SpeedTestHandle* h, int* kbps, int* max_pause, int* average_pause) {
  SPEED_RESULT_GUARD(h);
  Put(kbps, h->line_speed);
  Put(max_pause, h->max_pause);
  Put(average_pause, h->average_pause);
  return kErrNone;
}

int GetSpeedTestRouteSpeed(SpeedTestHandle* h, int* kbps) {
  SPEED_RESULT_GUARD(h);
  Put(kbps, h->route_speed);
  return kErrNone;
}

int GetSpeedTestRouteRatio(SpeedTestHandle* h, int* ratio) {
  SPEED_RESULT_GUARD(h);
  Put(ratio, RouteRatio(h->line_speed, h->route_speed));
  return kErrNone;
}

int GetSpeedTestRouteShortfall(SpeedTestHandle* h, int* shortfall) {
  SPEED_RESULT_GUARD(h);
  Put(shortfall, RouteShortfall(h->line_speed, h->route_speed));
  return kErrNone;
}

int GetSpeedTestRtt(SpeedTestHandle* h, int* minimum, int* average, int* maximum,
                    const int32_t** samples, int* count) {
  SPEED_RESULT_GUARD(h);
  const std::optional<RttSet>& set =
      h->rtt_combined ? h->rtt_combined
                      : (h->rtt_before_set ? h->rtt_before_set : h->rtt_after_set);
  if (!set) return kErrNoData;
  Put(minimum, set->minimum);
  Put(average, set->average);
  Put(maximum, set->maximum);
  Put(samples, set->samples.empty() ? static_cast<const int32_t*>(nullptr) : set->samples.data());
  Put(count, static_cast<int>(set->samples.size()));
  return kErrNone;
}

int GetSpeedTestSla(SpeedTestHandle* h, int* high, int* low) {
  SPEED_RESULT_GUARD(h);
  Put(high, h->percentiles.sla_high);
  Put(low, h->percentiles.sla_low);
  return kErrNone;
}

int GetSpeedTestPercentiles(SpeedTestHandle* h, int* percentile, int* speed, const int32_t** table,
                            int* count) {
  SPEED_RESULT_GUARD(h);
  Put(percentile, h->percentiles.reported);
  Put(speed, h->percentiles.speed);
  Put(table, h->percentiles.table.empty() ? static_cast<const int32_t*>(nullptr)
                                          : h->percentiles.table.data());
  Put(count, static_cast<int>(h->percentiles.table.size()));
  return kErrNone;
}

int GetSpeedTestSessions(SpeedTestHandle* h, int* sessions) {
  SPEED_RESULT_GUARD(h);
  Put(sessions, h->sessions_used);
  return kErrNone;
}

int GetSpeedTestHttpUsed(SpeedTestHandle* h, int* http) {
  SPEED_RESULT_GUARD(h);
  Put(http, static_cast<int>(h->http_in_use.load()));
  return kErrNone;
}

int GetSpeedTestDataTimes(SpeedTestHandle* h, const DataTime** list, int* count) {
  SPEED_RESULT_GUARD(h);
  Put(list, h->data_times.empty() ? static_cast<const DataTime*>(nullptr) : h->data_times.data());
  Put(count, static_cast<int>(h->data_times.size()));
  return kErrNone;
}

int GetSpeedTestMtu(SpeedTestHandle* h, int* mtu) {
  SPEED_RESULT_GUARD(h);
  Put(mtu, static_cast<int>(h->merged.mtu));
  return kErrNone;
}

namespace {

int DetailOut(const speed::PacketDetail& d, int* count, const int32_t** ms,
              const uint32_t** bytes) {
  const size_t n = std::min(d.ms.size(), d.bytes.size());
  Put(count, static_cast<int>(n));
  Put(ms, n == 0 ? static_cast<const int32_t*>(nullptr) : d.ms.data());
  Put(bytes, n == 0 ? static_cast<const uint32_t*>(nullptr) : d.bytes.data());
  return kErrNone;
}

}  // namespace

int GetSpeedTestDownloadDetail(SpeedTestHandle* h, int* count, const int32_t** ms,
                               const uint32_t** bytes) {
  SPEED_RESULT_GUARD(h);
  return DetailOut(h->merged.download_detail, count, ms, bytes);
}

int GetSpeedTestUploadDetail(SpeedTestHandle* h, int* count, const int32_t** ms,
                             const uint32_t** bytes) {
  SPEED_RESULT_GUARD(h);
  return DetailOut(h->merged.upload_detail, count, ms, bytes);
}

int GetSpeedTestTcpCounter(SpeedTestHandle* h, std::string_view key, uint32_t* value) {
  SPEED_RESULT_GUARD(h);
  for (size_t i = 0; i < speed::kSendCounterKeys.size(); ++i) {
    if (key == speed::kSendCounterKeys[i]) return Put(value, h->merged.send[i]), kErrNone;
  }
  for (size_t i = 0; i < speed::kReceiveCounterKeys.size(); ++i) {
    if (key == speed::kReceiveCounterKeys[i]) return Put(value, h->merged.receive[i]), kErrNone;
  }
  return kErrInvalidParameter;
}

int GetSpeedTestTotalBytes(SpeedTestHandle* h, int64_t* bytes) {
  SPEED_RESULT_GUARD(h);
  Put(bytes, static_cast<int64_t>(h->total_bytes.load()));
  return kErrNone;
}

int GetSpeedTestResult(SpeedTestHandle* h, SpeedResult* result) {
  SPEED_RESULT_GUARD(h);
  if (result != nullptr) *result = h->result;
  return kErrNone;
}

void FillSpeedResult(SpeedTestHandle* h) {
  SpeedResult& r = h->result;
  r = SpeedResult{};
  r.direction = h->direction;
  r.achieved_kbps = h->achieved_kbps;
  r.qos = h->qos;
  r.line_speed = h->line_speed;
  r.max_pause = h->max_pause;
  r.average_pause = h->average_pause;
  r.route_speed = h->route_speed;
  r.route_ratio = RouteRatio(h->line_speed, h->route_speed);
  r.route_shortfall = RouteShortfall(h->line_speed, h->route_speed);
  r.percentile = h->percentiles.reported;
  r.percentile_speed = h->percentiles.speed;
  r.percentile_table = h->percentiles.table;
  r.sla_high = h->percentiles.sla_high;
  r.sla_low = h->percentiles.sla_low;
  r.sessions_used = h->sessions_used;
  r.http_used = h->http_in_use.load() != 0;
  r.mtu = static_cast<int>(h->merged.mtu);
  const bool upload = h->direction == kSpeedUpload;
  if (upload) {
    r.counters.assign(h->merged.receive.begin(), h->merged.receive.end());
  } else {
    r.counters.assign(h->merged.send.begin(), h->merged.send.end());
  }
  const speed::PacketDetail& detail = upload ? h->merged.upload_detail : h->merged.download_detail;
  const size_t n = std::min(detail.ms.size(), detail.bytes.size());
  r.detail_ms.assign(detail.ms.begin(), detail.ms.begin() + static_cast<std::ptrdiff_t>(n));
  r.detail_bytes.assign(detail.bytes.begin(),
                        detail.bytes.begin() + static_cast<std::ptrdiff_t>(n));
  const std::optional<RttSet>& set =
      h->rtt_combined ? h->rtt_combined
                      : (h->rtt_before_set ? h->rtt_before_set : h->rtt_after_set);
  if (set) r.rtt = SpeedRttFigures{set->minimum, set->average, set->maximum, set->samples};
  r.data_times = h->data_times;
  r.buckets = SummariseSpeedBuckets(r.data_times);
  r.latency = h->latency_figures;
}

#undef SPEED_RESULT_GUARD

}  // namespace ombrel::engine
