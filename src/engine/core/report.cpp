#include "engine/core/report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <thread>

#include "base/decimal.h"
#include "engine/core/encoding.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/handle.h"
#include "engine/core/run_info.h"
#include "platform/clock.h"

namespace ombrel::engine {

namespace {

// Pieces bigger than this, or a buffer past kFlushAt, are sent at once.
constexpr size_t kLargePiece = 511;
constexpr size_t kFlushAt = 960;
// Entries of a detail list per piece.
constexpr size_t kEntriesPerPiece = 32;
// Log bytes per console piece.
constexpr size_t kLogBytesPerPiece = 20;

void Appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string* out, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, copy);
    big.resize(static_cast<size_t>(n));
    out->append(big);
  }
  va_end(copy);
}

bool Valid(const CSpeedReport* r) {
  return r != nullptr && r->tag.load(std::memory_order_acquire) == kSpeedReportTag;
}

std::string DottedIPv4(uint32_t host_order) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", (host_order >> 24) & 0xFF, (host_order >> 16) & 0xFF,
           (host_order >> 8) & 0xFF, host_order & 0xFF);
  return text;
}

int StoreBlock(CSpeedReport* r, SpeedReportBlock* b, int kbps_flag, int achieved, int line_speed,
               int qos, int max_pause, int average_pause, std::span<const DataTime> data_times) {
  if (!Valid(r)) return kErrInvalidHandle;
  b->kbps_flag = kbps_flag;
  b->achieved = achieved;
  b->line_speed = line_speed;
  b->qos = static_cast<int16_t>(std::clamp(qos, -32768, 32767));
  b->max_pause = static_cast<int16_t>(std::clamp(max_pause, -32768, 32767));
  b->average_pause = static_cast<int16_t>(std::clamp(average_pause, -32768, 32767));
  b->data_times.assign(data_times.begin(), data_times.end());
  b->route_ratio = RouteRatio(line_speed, r->route_speed);
  b->route_shortfall = RouteShortfall(line_speed, r->route_speed);
  return kErrNone;
}

int PercentQos(int per_mille) {
  return per_mille < 0 ? -1 : (per_mille + 5) / 10;
}

int SessionsOrOne(int sessions) {
  return sessions <= 0 ? 1 : sessions;
}

}  // namespace

int CreateSpeedReport(CSpeedReport** report) {
  if (report == nullptr) return kErrInvalidParameter;
  // The caller owns the record until FreeSpeedReport.
  *report = MakeOrNull<CSpeedReport>().release();
  return *report == nullptr ? kErrNoResource : kErrNone;
}

int FreeSpeedReport(CSpeedReport* report) {
  if (!Valid(report)) return kErrInvalidHandle;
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
  SpeedReportBlock& b = direction == 0 ? r->download : r->upload;
  b.percentile = percentile;
  b.percentile_speed = speed;
  b.percentile_table.assign(table.begin(), table.end());
  SlaFromPercentiles(b.percentile_table, &b.sla_low, &b.sla_high);
  return kErrNone;
}

int SetReportSessions(CSpeedReport* r, int download_sessions, int upload_sessions) {
  if (!Valid(r)) return kErrInvalidHandle;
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
  c.counters.assign(counters.begin(), counters.end());
  // The two lists travel as pairs; a shorter one bounds both.
  const size_t n = std::min(detail_ms.size(), detail_bytes.size());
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

int SetReportServer(CSpeedReport* r, const char* server) {
  if (!Valid(r)) return kErrInvalidHandle;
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
// Section streaming

int WriteReportSectionsTo(ReportSink sink, void* sink_data, ReportSectionFn section,
                          void* user_data) {
  std::string buffer;
  buffer.reserve(kReportSectionBuffer);
  std::string piece;
  int total = 0;
  for (int index = 0;; ++index) {
    piece.clear();
    const int n = section(index, &piece, user_data);
    const bool finished = n < 0;
    if (!finished) buffer += piece;
    if (finished || piece.size() > kLargePiece || buffer.size() > kFlushAt) {
      if (!buffer.empty()) {
        const int wanted = static_cast<int>(buffer.size());
        if (sink == nullptr) {
          total += wanted;
        } else {
          const int sent = sink(buffer.data(), wanted, sink_data);
          total += std::max(sent, 0);
          if (sent < wanted) {
            LogPrintf("ReportSection send failed [%d of %d]\n", sent, wanted);
            return total;
          }
          std::this_thread::yield();
        }
        buffer.clear();
      }
    }
    if (finished) break;
  }
  return total;
}

namespace {

int SocketSink(const char* data, int length, void* socket) {
  return SendAll(static_cast<EngineSocket*>(socket), data, length);
}

}  // namespace

int WriteReportSections(EngineSocket* connection, ReportSectionFn section, void* user_data) {
  if (connection == nullptr) return WriteReportSectionsTo(nullptr, nullptr, section, user_data);
  return WriteReportSectionsTo(SocketSink, connection, section, user_data);
}

// ---------------------------------------------------------------------------
// Common header

std::string BuildReportHeader(const ReportHeaderInfo& info, const ReportExtra* extra,
                              const char* kind, const char* server, int test_spec_id, int test_id,
                              const char* sid, int proxy) {
  const uint32_t address =
      extra != nullptr && extra->client_address != 0 ? extra->client_address : info.client_address;
  std::string out;
  Appendf(&out, "plugin=%s&src=act&ip=%s&pxy=%c&testto=%s&testspecid=%d&sid=%s", kind,
          DottedIPv4(address).c_str(), proxy != 0 ? 'y' : 'n', server != nullptr ? server : "",
          test_spec_id, sid != nullptr ? sid : info.default_sid.c_str());
  if (!info.connection.empty()) Appendf(&out, "&connection=%s", info.connection.c_str());
  if (test_id != 0) Appendf(&out, "&testid=%d", test_id);
  if (extra != nullptr) {
    for (const std::string& text : extra->texts) Appendf(&out, "&%s", text.c_str());
  }
  if (!info.legacy_agent.empty()) Appendf(&out, "&legagent=%s", info.legacy_agent.c_str());
  if (info.has_wifi) Appendf(&out, "&wifisig=%d&wifiq=%d", info.wifi_signal, info.wifi_quality);
  return out;
}

// ---------------------------------------------------------------------------
// Console section

void TakeReportSnapshot(ReportSnapshot* s) {
  s->taken = true;
  s->info = CurrentReportHeaderInfo();
  s->runtime_seconds = GetRunTimeSeconds();

  char when[64] = "";
  const time_t now = time(nullptr);
  struct tm local {};
  if (platform::LocalTime(now, &local)) {
    strftime(when, sizeof when, "%b %d %Y %H:%M:%S", &local);
  }
  s->console_head.clear();
  Appendf(&s->console_head, "%s\n\n", when);
  Appendf(&s->console_head, "Serial number   : %s\n", GetRunId().c_str());
  Appendf(&s->console_head, "Firmware version: %s (%s)\n", GetApiVersionText().c_str(),
          kEngineBuildDate);
  Appendf(&s->console_head, "Operating System: %s\n", GetOsName());
  Appendf(&s->console_head, "Local IP address: %s\n", DottedIPv4(GetLastLocalAddress()).c_str());

  s->log_text.clear();
  char chunk[4096];
  for (int position = 0;;) {
    const int n = ReadEngineLog(position, chunk, static_cast<int>(sizeof chunk));
    if (n <= 0) break;
    s->log_text.append(chunk, static_cast<size_t>(n));
    position += n;
  }
}

int ConsoleHeadSection(int index, std::string* piece, void* user) {
  if (index > 0) return -1;
  const auto* s = static_cast<const ReportSnapshot*>(user);
  *piece = "&detail.console=";
  UrlEncodeAppend(piece, s->console_head);
  return static_cast<int>(piece->size());
}

int ConsoleLogSection(int index, std::string* piece, void* user) {
  const auto* s = static_cast<const ReportSnapshot*>(user);
  const size_t at = static_cast<size_t>(index) * kLogBytesPerPiece;
  if (at >= s->log_text.size()) return -1;
  UrlEncodeAppend(piece, std::string_view(s->log_text).substr(at, kLogBytesPerPiece));
  return static_cast<int>(piece->size());
}

// ---------------------------------------------------------------------------
// Speed report bodies

namespace {

const char* const kUploadCounterNames[14] = {
    "tcprxpooo", "tcprxbooo",  "tcprxpow",       "tcprxbow",    "tcprxdop",
    "tcprxdob",  "tcprxpdp",   "tcprxpdb",       "tcprxcrcerr", "tcprxboff",
    "tcprxts",   "tcprxprobe", "tcprxwinzeroup", "tcpbyteslost"};
const char* const kDownloadCounterNames[10] = {
    "tcptxrtxtmo",    "tcptxrtxfast",       "tcptxpretx",     "tcptxbretx",    "tcptxsndwinclose",
    "tcptxrcvwinupd", "tcptxrcvacktoomuch", "tcptxrcvdupack", "tcptxsndprobe", "tcptxpersisttimeo"};

void AppendCounters(std::string* out, const char* prefix, const char* const* names, size_t count,
                    const ReportTcpCounters& c) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t value = i < c.counters.size() ? c.counters[i] : 0;
    Appendf(out, "&%s%s=%u", prefix, names[i], value);
  }
  Appendf(out, "&%stcpmtu=%u", prefix, static_cast<uint32_t>(c.mtu));
}

int ReportMtu(const CSpeedReport& r) {
  if (r.download.counters) return r.download.counters->mtu;
  if (r.upload.counters) return r.upload.counters->mtu;
  return -1;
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
      Appendf(out, "&%sruntime=%u&%sversion=", "act.", s.runtime_seconds, "act.");
      UrlEncodeAppend(out, GetVersionLine());
      break;
    case 2:
      Appendf(out,
              "&act.dspeed=%d%s&act.uspeed=%d%s&act.qos=%d&act.uqos=%d&act.rtt=%d&act.rttmax=%d"
              "&act.rttavg=%d&act.maxpause=%d&act.umaxpause=%d&act.dtesttype=%c%d %s"
              "&act.utesttype=%c%d %s&act.tcpmtu=%d",
              d.achieved, d.kbps_flag == 1 ? "000" : "", u.achieved, u.kbps_flag == 1 ? "000" : "",
              PercentQos(d.qos), PercentQos(u.qos), r.rtt_minimum, r.rtt_maximum, r.rtt_average,
              d.max_pause, u.max_pause, 's', SessionsOrOne(d.sessions), "", 's',
              SessionsOrOne(u.sessions), "", ReportMtu(r));
      break;
    case 3: {
      const int64_t down_route =
          d.sessions >= 2 ? int64_t{r.route_speed} * d.sessions : int64_t{r.route_speed};
      const int64_t up_route =
          u.sessions >= 2 ? int64_t{r.route_speed} * u.sessions : int64_t{r.route_speed};
      Appendf(out, "&act.maxroutespeed=%lld&act.umaxroutespeed=%lld",
              static_cast<long long>(down_route), static_cast<long long>(up_route));
      break;
    }
    case 4:
      Appendf(out,
              "&act.maxlinespeed=%d&act.concurrenttcp=%d.%d&act.tcpforcedidle=%d.%d"
              "&act.umaxlinespeed=%d&act.uconcurrenttcp=%d.%d&act.utcpforcedidle=%d.%d",
              d.line_speed, d.route_ratio / 10, d.route_ratio % 10, d.route_shortfall / 10,
              d.route_shortfall % 10, u.line_speed, u.route_ratio / 10, u.route_ratio % 10,
              u.route_shortfall / 10, u.route_shortfall % 10);
      break;
    case 5:
      Appendf(out, "&act.dpctile=%d&act.dpctkbps=%d&act.upctile=%d&act.upctkbps=%d", d.percentile,
              d.percentile_speed, u.percentile, u.percentile_speed);
      if (d.sla_high != 0) Appendf(out, "&act.dslahighkbps=%d", d.sla_high);
      if (d.sla_low != 0) Appendf(out, "&act.dslalowkbps=%d", d.sla_low);
      if (u.sla_high != 0) Appendf(out, "&act.uslahighkbps=%d", u.sla_high);
      if (u.sla_low != 0) Appendf(out, "&act.uslalowkbps=%d", u.sla_low);
      break;
    case 6:
      if (u.counters) AppendCounters(out, "act.", kUploadCounterNames, 14, *u.counters);
      if (d.counters) AppendCounters(out, "act.", kDownloadCounterNames, 10, *d.counters);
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
      const SpeedReportBlock& m = d.achieved > 0 ? d : u;
      const int consistency =
          r.rtt_maximum <= 0 ? -1 : static_cast<int>(int64_t{r.rtt_minimum} * 100 / r.rtt_maximum);
      Appendf(out,
              "&speed.dspeed=%d&speed.uspeed=%d&speed.qos=%d&speed.uqos=%d&speed.rtt=%d"
              "&speed.rttmax=%d&speed.rttavg=%d&speed.rttconsistency=%d&speed.maxpause=%d"
              "&speed.avgpause=%d&speed.bandwidth=%lld&speed.routespeed=%lld"
              "&speed.forcedidle=%d&speed.routeconc=%d.%d&speed.dtesttype=%c%d %s"
              "&speed.utesttype=%c%d %s",
              d.achieved, u.achieved, PercentQos(d.qos), PercentQos(u.qos), r.rtt_minimum,
              r.rtt_maximum, r.rtt_average, consistency, m.max_pause, m.average_pause,
              static_cast<long long>(int64_t{m.line_speed} * 1000),
              static_cast<long long>(int64_t{r.route_speed} * 1000), m.route_shortfall / 10,
              m.route_ratio / 10, m.route_ratio % 10, 's', SessionsOrOne(d.sessions), "", 's',
              SessionsOrOne(u.sessions), "");
      break;
    }
    case 2:
      Appendf(out, "&speed.dpctile=%d&speed.dpctkbps=%d&speed.upctile=%d&speed.upctkbps=%d",
              d.percentile, d.percentile_speed, u.percentile, u.percentile_speed);
      if (d.sla_high != 0) Appendf(out, "&speed.dslahighkbps=%d", d.sla_high);
      if (d.sla_low != 0) Appendf(out, "&speed.dslalowkbps=%d", d.sla_low);
      if (u.sla_high != 0) Appendf(out, "&speed.uslahighkbps=%d", u.sla_high);
      if (u.sla_low != 0) Appendf(out, "&speed.uslalowkbps=%d", u.sla_low);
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
  size_t count;
  // Value i (only entries with bytes count for the DataTimes lists).
  int64_t (*value)(const SpeedReportBlock&, size_t);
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
    const size_t pieces = 1 + (l.count + kEntriesPerPiece - 1) / kEntriesPerPiece;
    if (remaining >= pieces) {
      remaining -= pieces;
      continue;
    }
    if (remaining == 0) {
      *out = l.key;
    } else {
      const size_t from = (remaining - 1) * kEntriesPerPiece;
      const size_t to = std::min(l.count, from + kEntriesPerPiece);
      const bool is_data_times = l.value == DataMs || l.value == DataBytes;
      for (size_t i = from; i < to; ++i) {
        if (is_data_times && l.block->data_times[i].bytes == 0) continue;
        if (l.format[1] == 'u') {
          Appendf(out, "%u,", static_cast<uint32_t>(l.value(*l.block, i)));
        } else {
          Appendf(out, "%d,", static_cast<int>(l.value(*l.block, i)));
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
        if (b.data_times[i].bytes == 0) continue;
        Appendf(&text, "%d %d\n", static_cast<int>(b.data_times[i].ms),
                static_cast<int>(b.data_times[i].bytes));
      }
    }
    UrlEncodeAppend(out, text);
    return static_cast<int>(out->size());
  }
  return -1;
}

template <typename Sink>
int WriteBody(Sink sink, void* sink_data, SpeedReportBody* body) {
  ReportSnapshot* s = body->snapshot;
  int total = 0;
  total +=
      WriteReportSectionsTo(sink, sink_data, body->speed_kind ? SpeedFigures : ActFigures, body);
  total += WriteReportSectionsTo(sink, sink_data, DetailSection, body);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleHeadSection, s);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleLogSection, s);
  total += WriteReportSectionsTo(sink, sink_data, PacketDetailSection, body);
  return total;
}

int StringSink(const char* data, int length, void* text) {
  static_cast<std::string*>(text)->append(data, static_cast<size_t>(length));
  return length;
}

}  // namespace

int WriteSpeedReportBody(EngineSocket* connection, void* user_data) {
  auto* body = static_cast<SpeedReportBody*>(user_data);
  if (body == nullptr || !Valid(body->report) || body->snapshot == nullptr) return 0;
  // The counting pass fixes everything time-dependent for the sending pass.
  if (connection == nullptr || !body->snapshot->taken) TakeReportSnapshot(body->snapshot);
  if (connection == nullptr) return WriteBody(ReportSink{nullptr}, nullptr, body);
  return WriteBody(SocketSink, connection, body);
}

std::string SpeedReportBodyText(CSpeedReport* report, bool speed_kind, ReportSnapshot* snapshot) {
  std::string text;
  if (!Valid(report)) return text;
  ReportSnapshot local;
  if (snapshot == nullptr) snapshot = &local;
  if (!snapshot->taken) TakeReportSnapshot(snapshot);
  SpeedReportBody body{report, speed_kind, snapshot};
  WriteBody(StringSink, &text, &body);
  return text;
}

// ---------------------------------------------------------------------------
// Server reply

namespace {

// The number after the first `key` that is followed by a digit, searching
// from *from; *from moves past the match.
bool FindNumber(std::string_view text, std::string_view key, size_t* from, int* value) {
  size_t at = *from;
  while ((at = text.find(key, at)) != std::string_view::npos) {
    size_t i = at + key.size();
    const base::DecimalScan number =
        base::ScanDecimal(text.substr(i), 0, INT32_MAX, base::kDigitsOnly);
    if (number.digits) {
      *value = static_cast<int>(number.value);
      *from = i + number.end;
      return true;
    }
    at += key.size();
  }
  return false;
}

}  // namespace

int ParseReportReply(std::string_view reply, int* report_id, int* test_id) {
  LogText(reply);
  LogText("\n");
  *report_id = -1;
  *test_id = -1;
  int last = 0;
  size_t from = 0;
  int value = 0;
  if (FindNumber(reply, "kvrid=", &from, &value)) {
    if (value != 0) *report_id = value;
    last = value;
  } else {
    from = 0;
  }
  if (FindNumber(reply, "testid=", &from, &value)) {
    if (value != 0) *test_id = value;
    last = value;
  }
  return last;
}

// ---------------------------------------------------------------------------
// Error report text

const char* ErrorReportId(int type) {
  const uint32_t t = static_cast<uint32_t>(type);
  if (t > 4095) return (t & 0xFFF) == 0 ? "ping" : "-";
  if (t > 17) return "-";
  switch (t) {
    case 0:
      return "ACT";
    case 1:
      return "voip";
    case 2:
      return "speed";
    case 3:
      return "route";
    case 4:
      return "video";
    case 5:
      return "iptv";
    case 7:
      return "capacity";
    case 12:
      return "firewall";
    case 17:
      return "dhcp";
    default:
      return "";
  }
}

const char* ErrorReportDescription(int type, int index) {
  struct Row {
    int type, index;
    const char* text;
  };
  static const Row kRows[] = {
      {1, 1, "VoIP: Could not connect to VoIP port"},
      {2, 1, "Speed: Could not connect to speed port"},
      {3, 2, "Route: DNS lookup failed"},
      {3, 3, "Route: Failed to create raw socket"},
      {4, 1, "Video: The test could not be completed - is a firewall blocking the port?"},
      {4, 2,
       "Video: Unable to set up the RTSP connection. Is a firewall or proxy server interfering "
       "with this connection?"},
      {4, 3,
       "Video: Unable to obtain an audio or video channel. Is a firewall or proxy server "
       "interfering with this connection?"},
      {4, 4,
       "Video: Unable to action the PLAY request. Is a firewall or proxy server interfering with "
       "this connection?"},
      {4, 5, "Video: Video testing is currently disabled by the server"},
      {7, 1, "Capacity: Could not connect to capacity port"},
      {7, 2, "Capacity: Testing server bandwidth limit setting has been reached"},
      {17, 1, "DHCP: Failed to bind to DHCP client port. May require admin privileges"},
      {4096, 1, "Ping: DNS lookup failed"},
      {4096, 2, "Ping: Failed to create raw socket"},
  };
  for (const Row& row : kRows) {
    if (row.type == type && row.index == index) return row.text;
  }
  return "-";
}

namespace {

int ErrorFigures(int index, std::string* out, void* user) {
  const auto* e = static_cast<const ErrorReportBody*>(user);
  if (index > 0) return -1;
  Appendf(out, "plugin=error&src=act&testspecid=%d&sid=%s", 0,
          e->snapshot->info.default_sid.c_str());
  if (e->server_text != nullptr) Appendf(out, "&testto=%s", e->server_text);
  const uint32_t code =
      static_cast<uint32_t>(e->type) * 65536u + (static_cast<uint32_t>(e->index) & 0xFFFFu);
  Appendf(out,
          "&error.source=Quillon&error.type=%s&error.id=%s&error.code=%u&error.desc=%s"
          "&detail.console=",
          e->type != 0 ? "Plugin" : "GeneralError", ErrorReportId(e->type), code,
          ErrorReportDescription(e->type, e->index));
  return static_cast<int>(out->size());
}

template <typename Sink>
int WriteErrorReportBody(Sink sink, void* sink_data, ErrorReportBody* e) {
  int total = WriteReportSectionsTo(sink, sink_data, ErrorFigures, e);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleHeadSection, e->snapshot);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleLogSection, e->snapshot);
  return total;
}

}  // namespace

int WriteErrorReportBody(EngineSocket* connection, void* user_data) {
  auto* e = static_cast<ErrorReportBody*>(user_data);
  if (connection == nullptr || !e->snapshot->taken) TakeReportSnapshot(e->snapshot);
  if (connection == nullptr) return WriteErrorReportBody(ReportSink{nullptr}, nullptr, e);
  return WriteErrorReportBody(SocketSink, connection, e);
}

std::string ErrorReportBodyText(int type, int index, const char* server_text,
                                ReportSnapshot* snapshot) {
  ReportSnapshot local;
  if (snapshot == nullptr) snapshot = &local;
  if (!snapshot->taken) TakeReportSnapshot(snapshot);
  ErrorReportBody e{type, index, server_text, snapshot};
  std::string text;
  WriteErrorReportBody(StringSink, &text, &e);
  return text;
}

}  // namespace ombrel::engine
