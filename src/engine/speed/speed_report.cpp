/*
 * Keeps the speed test's report record and turns it into the "act" or "speed" body posted to a
 * test server. Each public setter checks the record's tag and fills the download or upload block,
 * with StoreBlock and StoreCounters doing the shared copying and clamping. WriteBody streams a
 * body as indexed section callbacks: figures (SpeedFigures or ActFigures by speed_kind), detail
 * lists, console head and log, then packet detail. WriteSpeedReportBody counts the body when it
 * gets no connection and writes to the socket otherwise, sharing one ReportSnapshot so both passes
 * see the same time-dependent values. SendSpeedKindReport posts the body and reads the server's
 * ids back into the record.
 */
#include "engine/speed/speed_report.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "engine/core/encoding.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/handle.h"
#include "engine/core/http_client.h"
#include "engine/core/run_info.h"
#include "engine/core/server_limits.h"
#include "platform/clock.h"
#include "protocol/latency_wire.h"
#include "protocol/server_protocol.h"
#include "protocol/speed_wire.h"

namespace ombrel::engine {

namespace {

// The speed kind's error reports.
const bool kErrorReportsRegistered = [] {
  // Runs once during static initialisation, registering error code 1 under kind 2 ("speed").
  RegisterErrorReportKind(2, "speed", {{1, "Speed: Could not connect to speed port"}});
  return true;
}();

// Entries of a detail list per piece.
constexpr size_t kEntriesPerPiece = 32;

// A record counts as valid only while it carries kSpeedReportTag; the acquire load pairs with the
// release store in FreeSpeedReport.
bool Valid(const CSpeedReport* r) {
  return r != nullptr && r->tag.load(std::memory_order_acquire) == kSpeedReportTag;
}

// Shared by the three direction setters; kbps_flag says whether achieved is in Kbps (1) or bit/s
// (0).
int StoreBlock(CSpeedReport* r, SpeedReportBlock* b, int kbps_flag, int achieved, int line_speed,
               int qos, int max_pause, int average_pause, std::span<const DataTime> data_times) {
  if (!Valid(r)) return kErrInvalidHandle;
  b->kbps_flag = kbps_flag;
  b->achieved = achieved;
  b->line_speed = line_speed;
  // The block keeps these three as int16_t, so out-of-range values saturate instead of wrapping,
  // e.g. a qos of 40000 is stored as 32767.
  b->qos = static_cast<int16_t>(std::clamp(qos, -32768, 32767));
  b->max_pause = static_cast<int16_t>(std::clamp(max_pause, -32768, 32767));
  b->average_pause = static_cast<int16_t>(std::clamp(average_pause, -32768, 32767));
  b->data_times.assign(data_times.begin(), data_times.end());
  // Both derived values depend on route_speed, so SetReportRtt must run before the direction
  // setters for them to use the real route speed rather than the default -1.
  b->route_ratio = RouteRatio(line_speed, r->route_speed);
  b->route_shortfall = RouteShortfall(line_speed, r->route_speed);
  return kErrNone;
}

// Turns per-mille into a rounded percent: 994 gives 99 and 995 gives 100. A negative value, such
// as the block's default of -10, reports as -1.
int PercentQos(int per_mille) {
  return per_mille < 0 ? -1 : (per_mille + 5) / 10;
}

// The zeros that turn a rate stored in Kbps into bit/s ("0" stays "0").
const char* KbpsSuffix(const SpeedReportBlock& b) {
  // With achieved 0 this returns "", so a zero rate prints as "0" and not "0000".
  return b.kbps_flag == 1 && b.achieved != 0 ? "000" : "";
}

// A session count of zero or below, including the unset default, is reported as one session.
int SessionsOrOne(int sessions) {
  return sessions <= 0 ? 1 : sessions;
}

}  // namespace

int CreateSpeedReport(CSpeedReport** report) {
  // The record is allocated with its tag already set. A failed allocation leaves *report null and
  // returns kErrNoResource.
  if (report == nullptr) return kErrInvalidParameter;
  // The caller owns the record until FreeSpeedReport.
  *report = MakeOrNull<CSpeedReport>().release();
  return *report == nullptr ? kErrNoResource : kErrNone;
}

int FreeSpeedReport(CSpeedReport* report) {
  if (!Valid(report)) return kErrInvalidHandle;
  // The tag is cleared before the delete, so Valid on this record fails while the memory is still
  // live.
  report->tag.store(0, std::memory_order_release);
  std::unique_ptr<CSpeedReport> owned(report);  // the record ends here
  return kErrNone;
}

int SetReportRtt(CSpeedReport* r, int minimum, int maximum, int average, int route_speed) {
  if (!Valid(r)) return kErrInvalidHandle;
  r->rtt_minimum = minimum;
  r->rtt_maximum = maximum;
  r->rtt_average = average;
  r->route_speed = route_speed;
  return kErrNone;
}

int SetReportDownload(CSpeedReport* r, int achieved_kbps, int line_speed, int qos, int max_pause,
                      int average_pause, std::span<const DataTime> data_times) {
  if (!Valid(r)) return kErrInvalidHandle;
  return StoreBlock(r, &r->download, 1, achieved_kbps, line_speed, qos, max_pause, average_pause,
                    data_times);
}

// Same as SetReportDownload, but kbps_flag 0 means the bodies print achieved unchanged, without
// the three zeros.
int SetReportDownloadBps(CSpeedReport* r, int achieved_bps, int line_speed, int qos, int max_pause,
                         int average_pause, std::span<const DataTime> data_times) {
  if (!Valid(r)) return kErrInvalidHandle;
  return StoreBlock(r, &r->download, 0, achieved_bps, line_speed, qos, max_pause, average_pause,
                    data_times);
}

int SetReportUpload(CSpeedReport* r, int achieved_kbps, int line_speed, int qos, int max_pause,
                    int average_pause, std::span<const DataTime> data_times) {
  if (!Valid(r)) return kErrInvalidHandle;
  return StoreBlock(r, &r->upload, 1, achieved_kbps, line_speed, qos, max_pause, average_pause,
                    data_times);
}

int SetReportPercentile(CSpeedReport* r, int direction, int percentile, int speed,
                        std::span<const int32_t> table) {
  if (!Valid(r)) return kErrInvalidHandle;
  // Any direction other than 0 selects the upload block.
  SpeedReportBlock& b = direction == 0 ? r->download : r->upload;
  b.percentile = percentile;
  b.percentile_speed = speed;
  b.percentile_table.assign(table.begin(), table.end());
  // The service-level bounds come only from the table just stored, so a later call replaces both.
  SlaFromPercentiles(b.percentile_table, &b.sla_low, &b.sla_high);
  return kErrNone;
}

int SetReportSessions(CSpeedReport* r, int download_sessions, int upload_sessions) {
  if (!Valid(r)) return kErrInvalidHandle;
  // Stored as given; SessionsOrOne maps values of zero or below to 1 only when the bodies are
  // written.
  r->download.sessions = download_sessions;
  r->upload.sessions = upload_sessions;
  return kErrNone;
}

namespace {

int StoreCounters(CSpeedReport* r, SpeedReportBlock* b, std::span<const int32_t> detail_ms,
                  std::span<const int32_t> detail_bytes, int mtu,
                  std::span<const uint32_t> counters) {
  if (!Valid(r)) return kErrInvalidHandle;
  ReportTcpCounters c;
  c.mtu = mtu;
  // Public setters fix the span at 10 counters for download and 14 for upload, which match the key
  // arrays AppendCounters walks.
  c.counters.assign(counters.begin(), counters.end());
  // The two lists travel as pairs; a shorter one bounds both.
  const size_t n = std::min(detail_ms.size(), detail_bytes.size());
  // This truncation keeps detail_ms and detail_bytes the same length, which DetailLists relies on
  // when it sizes both lists from detail_ms.
  c.detail_ms.assign(detail_ms.begin(), detail_ms.begin() + static_cast<ptrdiff_t>(n));
  c.detail_bytes.assign(detail_bytes.begin(), detail_bytes.begin() + static_cast<ptrdiff_t>(n));
  b->counters = std::move(c);
  return kErrNone;
}

}  // namespace

int SetReportDownloadCounters(CSpeedReport* r, std::span<const int32_t> detail_ms,
                              std::span<const int32_t> detail_bytes, int mtu,
                              std::span<const uint32_t, 10> counters) {
  if (!Valid(r)) return kErrInvalidHandle;
  return StoreCounters(r, &r->download, detail_ms, detail_bytes, mtu, counters);
}

int SetReportUploadCounters(CSpeedReport* r, std::span<const int32_t> detail_ms,
                            std::span<const int32_t> detail_bytes, int mtu,
                            std::span<const uint32_t, 14> counters) {
  if (!Valid(r)) return kErrInvalidHandle;
  return StoreCounters(r, &r->upload, detail_ms, detail_bytes, mtu, counters);
}

int SetReportLatency(CSpeedReport* r, int direction, const LatencyFigures& f) {
  if (!Valid(r)) return kErrInvalidHandle;
  SpeedReportBlock& b = direction == 0 ? r->download : r->upload;
  b.latency = ReportLatency{f.loaded_median_us, f.loaded_p90_us, f.idle_median_us, f.rpm};
  return kErrNone;
}

int SetReportServer(CSpeedReport* r, const char* server) {
  if (!Valid(r)) return kErrInvalidHandle;
  // A null server is stored as an empty string, so the bodies can always call c_str().
  r->server = server != nullptr ? server : "";
  return kErrNone;
}

int SetReportTestId(CSpeedReport* r, int group_id) {
  if (!Valid(r)) return kErrInvalidHandle;
  r->test_id = group_id;
  return kErrNone;
}

int GetReportTestId(const CSpeedReport* r, int* group_id) {
  if (!Valid(r)) return kErrInvalidHandle;
  // A null group_id is accepted; the call then only checks the tag.
  if (group_id != nullptr) *group_id = r->test_id;
  return kErrNone;
}

int SetReportTestSpecId(CSpeedReport* r, int test_id) {
  if (!Valid(r)) return kErrInvalidHandle;
  r->test_spec_id = test_id;
  return kErrNone;
}

int SetReportProxy(CSpeedReport* r, int flag) {
  if (!Valid(r)) return kErrInvalidHandle;
  r->proxy = flag;
  return kErrNone;
}

// ---------------------------------------------------------------------------
// Speed report bodies

namespace {

// N comes from the key array, not from the stored counters: a key with no stored value is written
// as 0, and the MTU key always follows the list.
template <size_t N>
void AppendCounters(std::string* out, const char* prefix,
                    const std::array<std::string_view, N>& names, const ReportTcpCounters& c) {
  for (size_t i = 0; i < N; ++i) {
    const uint32_t value = i < c.counters.size() ? c.counters[i] : 0;
    ReportAppendf(out, "&%s%.*s=%u", prefix, static_cast<int>(names[i].size()), names[i].data(),
                  value);
  }
  ReportAppendf(out, "&%stcpmtu=%u", prefix, static_cast<uint32_t>(c.mtu));
}

// The download counters' MTU wins. With no counters in either direction the body reports -1.
int ReportMtu(const CSpeedReport& r) {
  if (r.download.counters) return r.download.counters->mtu;
  if (r.upload.counters) return r.upload.counters->mtu;
  return -1;
}

// The percentile and service-level keys, alike in both bodies but for their
// group ("act." or "speed.").
void AppendPercentiles(std::string* out, const char* group, const SpeedReportBlock& d,
                       const SpeedReportBlock& u) {
  ReportAppendf(out, "&%sdpctile=%d&%sdpctkbps=%d&%supctile=%d&%supctkbps=%d", group, d.percentile,
                group, d.percentile_speed, group, u.percentile, group, u.percentile_speed);
  // A service-level bound of 0 is treated as absent and its key is left out.
  if (d.sla_high != 0) ReportAppendf(out, "&%sdslahighkbps=%d", group, d.sla_high);
  if (d.sla_low != 0) ReportAppendf(out, "&%sdslalowkbps=%d", group, d.sla_low);
  if (u.sla_high != 0) ReportAppendf(out, "&%suslahighkbps=%d", group, u.sla_high);
  if (u.sla_low != 0) ReportAppendf(out, "&%suslalowkbps=%d", group, u.sla_low);
}

// The round trips of a direction, with the direction's letter before each
// name for the upload.
void AppendLatency(std::string* out, std::string_view direction, const ReportLatency& l) {
  namespace key = protocol::latency::report_key;
  auto add = [&](std::string_view name, const std::string& value) {
    // Each key is "&act." plus the direction letter plus the name, e.g. "&act.u" + name for the
    // upload.
    out->append("&act.").append(direction).append(name).append("=").append(value);
  };
  add(key::kLoadedMedian, LatencyMs(l.loaded_median_us));
  add(key::kLoaded90, LatencyMs(l.loaded_p90_us));
  // idle_median_us defaults to -1, meaning none, and then the key is omitted.
  if (l.idle_median_us >= 0) add(key::kIdleMedian, LatencyMs(l.idle_median_us));
  add(key::kRpm, std::to_string(l.rpm));
}

// The figures section of the "act" body.
int ActFigures(int index, std::string* out, void* user) {
  const auto* body = static_cast<const SpeedReportBody*>(user);
  const CSpeedReport& r = *body->report;
  const ReportSnapshot& s = *body->snapshot;
  const SpeedReportBlock& d = r.download;
  const SpeedReportBlock& u = r.upload;
  switch (index) {
    case 0:
      *out = BuildReportHeader(s.info, nullptr, "act", r.server.c_str(), r.test_spec_id, r.test_id,
                               r.sid.c_str(), r.proxy);
      break;
    case 1:
      ReportAppendf(out, "&%sruntime=%u&%sversion=", "act.", s.runtime_seconds, "act.");
      UrlEncodeAppend(out, GetVersionLine());
      break;
    case 2:
      ReportAppendf(
          out,
          "&act.dspeed=%d%s&act.uspeed=%d%s&act.qos=%d&act.uqos=%d&act.rtt=%d&act.rttmax=%d"
          "&act.rttavg=%d&act.maxpause=%d&act.umaxpause=%d&act.dtesttype=%c%d %s"
          "&act.utesttype=%c%d %s&act.tcpmtu=%d",
          d.achieved, d.kbps_flag == 1 ? "000" : "", u.achieved, u.kbps_flag == 1 ? "000" : "",
          PercentQos(d.qos), PercentQos(u.qos), r.rtt_minimum, r.rtt_maximum, r.rtt_average,
          d.max_pause, u.max_pause, 's', SessionsOrOne(d.sessions), "", 's',
          SessionsOrOne(u.sessions), "", ReportMtu(r));
      break;
    case 3: {
      // The product is taken in 64 bits so that many sessions cannot overflow it: a route speed of
      // 2,000,000 times 4 sessions is 8,000,000,000, beyond int range. One session or none reports
      // the plain route speed.
      const int64_t down_route =
          d.sessions >= 2 ? int64_t{r.route_speed} * d.sessions : int64_t{r.route_speed};
      const int64_t up_route =
          u.sessions >= 2 ? int64_t{r.route_speed} * u.sessions : int64_t{r.route_speed};
      ReportAppendf(out, "&act.maxroutespeed=%lld&act.umaxroutespeed=%lld",
                    static_cast<long long>(down_route), static_cast<long long>(up_route));
      break;
    }
    case 4:
      ReportAppendf(out,
                    "&act.maxlinespeed=%d&act.concurrenttcp=%d.%d&act.tcpforcedidle=%d.%d"
                    "&act.umaxlinespeed=%d&act.uconcurrenttcp=%d.%d&act.utcpforcedidle=%d.%d",
                    d.line_speed, d.route_ratio / 10, d.route_ratio % 10, d.route_shortfall / 10,
                    d.route_shortfall % 10, u.line_speed, u.route_ratio / 10, u.route_ratio % 10,
                    u.route_shortfall / 10, u.route_shortfall % 10);
      break;
    case 5:
      AppendPercentiles(out, "act.", d, u);
      break;
    case 6:
      if (u.counters) {
        // The upload block is paired with the receive-side keys and the download block with the
        // send-side keys, matching the 14- and 10-counter setters.
        AppendCounters(out, "act.", protocol::speed::kReceiveCounterKeys, *u.counters);
      }
      if (d.counters) AppendCounters(out, "act.", protocol::speed::kSendCounterKeys, *d.counters);
      break;
    case 7:
      if (d.latency) AppendLatency(out, "", *d.latency);
      if (u.latency) AppendLatency(out, "u", *u.latency);
      break;
    default:
      return -1;
  }
  return static_cast<int>(out->size());
}

// The figures section of the "speed" body.
int SpeedFigures(int index, std::string* out, void* user) {
  const auto* body = static_cast<const SpeedReportBody*>(user);
  const CSpeedReport& r = *body->report;
  const ReportSnapshot& s = *body->snapshot;
  const SpeedReportBlock& d = r.download;
  const SpeedReportBlock& u = r.upload;
  switch (index) {
    case 0:
      *out = BuildReportHeader(s.info, nullptr, "speed", r.server.c_str(), r.test_spec_id,
                               r.test_id, r.sid.c_str(), r.proxy);
      break;
    case 1: {
      // Rates go out in bit/s, as in the "act" body: a block stored in Kbps
      // gets the three zeros, so a rate too large for 32 bits in bit/s
      // still reaches the server whole.
      const SpeedReportBlock& m = d.achieved > 0 ? d : u;
      const int consistency =
          r.rtt_maximum <= 0 ? -1 : static_cast<int>(int64_t{r.rtt_minimum} * 100 / r.rtt_maximum);
      ReportAppendf(out,
                    "&speed.dspeed=%d%s&speed.uspeed=%d%s&speed.qos=%d&speed.uqos=%d&speed.rtt=%d"
                    "&speed.rttmax=%d&speed.rttavg=%d&speed.rttconsistency=%d&speed.maxpause=%d"
                    "&speed.avgpause=%d&speed.bandwidth=%lld&speed.routespeed=%lld"
                    "&speed.forcedidle=%d&speed.routeconc=%d.%d&speed.dtesttype=%c%d %s"
                    "&speed.utesttype=%c%d %s",
                    d.achieved, KbpsSuffix(d), u.achieved, KbpsSuffix(u), PercentQos(d.qos),
                    PercentQos(u.qos), r.rtt_minimum, r.rtt_maximum, r.rtt_average, consistency,
                    m.max_pause, m.average_pause,
                    static_cast<long long>(int64_t{m.line_speed} * 1000),
                    static_cast<long long>(int64_t{r.route_speed} * 1000), m.route_shortfall / 10,
                    m.route_ratio / 10, m.route_ratio % 10, 's', SessionsOrOne(d.sessions), "", 's',
                    SessionsOrOne(u.sessions), "");
      break;
    }
    case 2:
      AppendPercentiles(out, "speed.", d, u);
      break;
    default:
      return -1;
  }
  return static_cast<int>(out->size());
}

// A list streamed as a key piece and pieces of kEntriesPerPiece values.
struct DetailList {
  const char* key;     // e.g. "&detail.dms="
  const char* format;  // "%d," or "%u,"
  // The number of values in the list; the piece count derives from it.
  size_t count;
  // Value i (only entries with bytes count for the DataTimes lists).
  int64_t (*value)(const SpeedReportBlock&, size_t);
  // Points into the report record, so a list is only usable while that record lives.
  const SpeedReportBlock* block;
};

int64_t DataMs(const SpeedReportBlock& b, size_t i) {
  return b.data_times[i].ms;
}
int64_t DataBytes(const SpeedReportBlock& b, size_t i) {
  return b.data_times[i].bytes;
}
int64_t DetailMs(const SpeedReportBlock& b, size_t i) {
  return b.counters->detail_ms[i];
}
int64_t DetailBytes(const SpeedReportBlock& b, size_t i) {
  return b.counters->detail_bytes[i];
}
int64_t Pct(const SpeedReportBlock& b, size_t i) {
  return b.percentile_table[i];
}

// Builds, for each direction that has data times, its ms and bytes lists, then the extended pair
// if counters carry detail entries, then the percentile list. A direction without data times
// contributes nothing, even if it has counters or a percentile table.
std::vector<DetailList> DetailLists(const CSpeedReport& r) {
  std::vector<DetailList> lists;
  auto add_block = [&](const SpeedReportBlock& b, bool down) {
    if (b.data_times.empty()) return;
    const size_t n = b.data_times.size();
    lists.push_back({down ? "&detail.dms=" : "&detail.ums=", down ? "%d," : "%u,", n, DataMs, &b});
    lists.push_back({down ? "&detail.dby=" : "&detail.uby=", "%u,", n, DataBytes, &b});
    if (b.counters && !b.counters->detail_ms.empty()) {
      const size_t m = b.counters->detail_ms.size();
      lists.push_back({down ? "&detail.xms=" : "&detail.uxms=", "%d,", m, DetailMs, &b});
      lists.push_back({down ? "&detail.xby=" : "&detail.uxby=", "%d,", m, DetailBytes, &b});
    }
    // Added even when the table is empty; such a list then streams only its key piece.
    lists.push_back({down ? "&detail.dpctkbps=" : "&detail.upctkbps=", "%d,",
                     b.percentile_table.size(), Pct, &b});
  };
  add_block(r.download, true);
  add_block(r.upload, false);
  return lists;
}

// Maps a section index onto (list, piece) and writes that piece. The plan is
// small (a few lists), so it is rebuilt per call rather than kept.
int DetailSection(int index, std::string* out, void* user) {
  const auto* body = static_cast<const SpeedReportBody*>(user);
  const std::vector<DetailList> lists = DetailLists(*body->report);
  size_t remaining = static_cast<size_t>(index);
  for (const DetailList& l : lists) {
    // A list takes one key piece plus one piece per started group of 32 values. For example, 70
    // values make 4 pieces: the key, entries 0-31, 32-63 and 64-69.
    const size_t pieces = 1 + (l.count + kEntriesPerPiece - 1) / kEntriesPerPiece;
    if (remaining >= pieces) {
      remaining -= pieces;
      continue;
    }
    if (remaining == 0) {
      *out = l.key;
    } else {
      // remaining counts from 1 for value pieces, hence the minus one: remaining 2 covers entries
      // 32 to 63.
      const size_t from = (remaining - 1) * kEntriesPerPiece;
      const size_t to = std::min(l.count, from + kEntriesPerPiece);
      // Only the data-time lists are compared by function pointer, so their zero-byte entries are
      // skipped. A piece whose entries are all skipped is written empty.
      const bool is_data_times = l.value == DataMs || l.value == DataBytes;
      for (size_t i = from; i < to; ++i) {
        if (is_data_times && l.block->data_times[i].bytes == 0) continue;
        // The value's print format follows the list's format string: "%u," prints unsigned and
        // every other format prints signed.
        if (l.format[1] == 'u') {
          ReportAppendf(out, "%u,", static_cast<uint32_t>(l.value(*l.block, i)));
        } else {
          ReportAppendf(out, "%d,", static_cast<int>(l.value(*l.block, i)));
        }
      }
    }
    return static_cast<int>(out->size());
  }
  return -1;
}

// "\nDownload packet detail\n" and "ms bytes" lines, URL-encoded.
int PacketDetailSection(int index, std::string* out, void* user) {
  const auto* body = static_cast<const SpeedReportBody*>(user);
  const CSpeedReport& r = *body->report;
  size_t remaining = static_cast<size_t>(index);
  for (int dir = 0; dir < 2; ++dir) {
    const SpeedReportBlock& b = dir == 0 ? r.download : r.upload;
    if (b.data_times.empty()) continue;
    // Same piece layout as DetailSection: a heading piece, then one piece per 32 entries, download
    // before upload.
    const size_t pieces = 1 + (b.data_times.size() + kEntriesPerPiece - 1) / kEntriesPerPiece;
    if (remaining >= pieces) {
      remaining -= pieces;
      continue;
    }
    std::string text;
    if (remaining == 0) {
      text = dir == 0 ? "\nDownload packet detail\n" : "\nUpload packet detail\n";
    } else {
      const size_t from = (remaining - 1) * kEntriesPerPiece;
      const size_t to = std::min(b.data_times.size(), from + kEntriesPerPiece);
      for (size_t i = from; i < to; ++i) {
        // Entries with no bytes are left out, as in the detail lists, so both views show the same
        // samples.
        if (b.data_times[i].bytes == 0) continue;
        ReportAppendf(&text, "%d %d\n", static_cast<int>(b.data_times[i].ms),
                      static_cast<int>(b.data_times[i].bytes));
      }
    }
    // Each piece is URL-encoded on its own before it is appended to the body.
    UrlEncodeAppend(out, text);
    return static_cast<int>(out->size());
  }
  return -1;
}

template <typename Sink>
int WriteBody(Sink sink, void* sink_data, SpeedReportBody* body) {
  // The console sections are passed the snapshot itself, not the body, while the other sections
  // get the whole body.
  ReportSnapshot* s = body->snapshot;
  int total = 0;
  // Sections are written in a fixed order, and the returned total is the sum of each group's
  // count.
  total +=
      WriteReportSectionsTo(sink, sink_data, body->speed_kind ? SpeedFigures : ActFigures, body);
  total += WriteReportSectionsTo(sink, sink_data, DetailSection, body);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleHeadSection, s);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleLogSection, s);
  total += WriteReportSectionsTo(sink, sink_data, PacketDetailSection, body);
  return total;
}

}  // namespace

int WriteSpeedReportBody(EngineSocket* connection, void* user_data) {
  auto* body = static_cast<SpeedReportBody*>(user_data);
  // A missing body, record or snapshot yields a zero-length body.
  if (body == nullptr || !Valid(body->report) || body->snapshot == nullptr) return 0;
  // The counting pass fixes everything time-dependent for the sending pass.
  if (connection == nullptr || !body->snapshot->taken) TakeReportSnapshot(body->snapshot);
  // With no connection the null sink only measures, so the returned total is the body's length.
  if (connection == nullptr) return WriteBody(ReportSink{nullptr}, nullptr, body);
  return WriteBody(ReportSocketSink, connection, body);
}

std::string SpeedReportBodyText(CSpeedReport* report, bool speed_kind, ReportSnapshot* snapshot) {
  std::string text;
  if (!Valid(report)) return text;
  // Without a caller snapshot a local one is taken here, so each call reflects the state at that
  // moment.
  ReportSnapshot local;
  if (snapshot == nullptr) snapshot = &local;
  if (!snapshot->taken) TakeReportSnapshot(snapshot);
  SpeedReportBody body{report, speed_kind, snapshot};
  WriteBody(ReportStringSink, &text, &body);
  return text;
}

// ---------------------------------------------------------------------------
// Posting

namespace {

// Kept as a std::string so the c_str() passed to HttpPost stays valid across calls.
const std::string kReportPath(protocol::server::kReportPath);

// Parses the reply body into the record's report_id and test_id; the response details are not
// used.
void SpeedReportReply(const char* data, int length, void* user_data, const HttpResponse*) {
  auto* body = static_cast<SpeedReportBody*>(user_data);
  ParseReportReply(std::string_view(data, static_cast<size_t>(length)), &body->report->report_id,
                   &body->report->test_id);
}

int SendSpeedKindReport(CSpeedReport* report, bool speed_kind, const char* server_text,
                        const char* sid, int* id) {
  // An invalid record returns -3 before anything is logged or sent; every other path returns 0,
  // whatever the post's status.
  if (report == nullptr || report->tag.load() != kSpeedReportTag) return -3;
  LogText("\nSending report to server\n");
  FreezeEngineLog();
  // A null sid falls back to the engine's default session id.
  report->sid = sid != nullptr ? sid : GetDefaultSessionId();
  ReportSnapshot snapshot;
  // The snapshot lives on this stack frame for the whole post, so the counting and sending passes
  // share it.
  SpeedReportBody body{report, speed_kind, &snapshot};
  const int64_t start = EngineClock().NowMs();
  const int status =
      HttpPost(server_text != nullptr ? server_text : "", kReportPath.c_str(), WriteSpeedReportBody,
               SpeedReportReply, &body, nullptr, server_limits::kMaxReportReply);
  int result_id = -1;
  // Only a 2xx status reports an id, which by then SpeedReportReply has written into report_id;
  // any other status leaves *id at -1.
  if (status >= 200 && status < 300) {
    result_id = report->report_id;
    LogPrintf("Report sent OK after %dms. Id=%d\n", static_cast<int>(EngineClock().NowMs() - start),
              result_id);
  }
  if (id != nullptr) *id = result_id;
  return 0;
}

}  // namespace

int SendQualityTestReport(CSpeedReport* report, const char* server_text, const char* sid, int* id) {
  // false selects the "act" body.
  return SendSpeedKindReport(report, false, server_text, sid, id);
}

int SendSpeedTestReport(CSpeedReport* report, const char* server_text, const char* sid, int* id) {
  // true selects the "speed" body.
  return SendSpeedKindReport(report, true, server_text, sid, id);
}

}  // namespace ombrel::engine
