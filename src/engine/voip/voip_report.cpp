// The VoIP report: the figures of each completed direction, the lines and
// bandwidth, SIP and STUN outcomes, round trips, the per-packet lists, the
// console text and the packet tables.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "engine/core/engine_log.h"
#include "engine/core/report.h"
#include "engine/voip/voip_handle.h"

namespace ombrel::engine {

namespace {

// Cuts the figures and tables strings into slices of this size, one per section index.
constexpr size_t kBodyChunk = 1024;
// Packets of each direction the tables list at most.
constexpr size_t kMaxTableRows = 5000;

// The user data threaded through PostTestResults to the writer and the reply callback. Prepare
// builds figures and tables once, and `made` says they are current.
struct VoipReportBody {
  VoipTestHandle* handle = nullptr;
  ReportSnapshot* snapshot = nullptr;
  std::string figures;  // everything before the console text, made once per post
  std::string tables;   // the packet tables after it
  bool made = false;
};

// Tenths as "<units>.<tenth>", with the sign also for values above -1.
std::string Tenths(int64_t v) {
  // The sign is written apart because integer division drops it for small values: -5 gives "-0.5"
  // and 123 gives "12.3".
  std::string s = v < 0 ? "-" : "";
  const int64_t a = std::llabs(v);
  return s + std::to_string(a / 10) + "." + std::to_string(a % 10);
}

// Hundredths as "<units>.<two digits>".
std::string Hundredths(int64_t v) {
  std::string s = v < 0 ? "-" : "";
  const int64_t a = std::llabs(v);
  // The zero pad keeps a one-digit fraction in the hundredths place: 7 gives "0.07" and 1234 gives
  // "12.34".
  const int64_t frac = a % 100;
  return s + std::to_string(a / 100) + "." + (frac < 10 ? "0" : "") + std::to_string(frac);
}

void AppendDirection(std::string* out, const VoipDirection& d, bool upstream) {
  const voip::StreamFigures& f = d.figures;
  // The worst window's lost count becomes tenths of a percent of the 100-packet window, so 3 lost
  // gives 30, which Tenths prints as "3.0".
  const int64_t window = int64_t{f.worst_window_lost} * 1000 / kVoipLossWindow;
  // The "d" prefix gives the downstream keys their own names, such as voip.djitter.
  const char* p = upstream ? "" : "d";
  *out += std::string("&voip.") + p + "jitter=" + Tenths(f.avg_jitter10);
  *out += std::string("&voip.") + p + "maxjitter=" + Tenths(f.max_jitter10);
  *out += std::string("&voip.") + p + "loss=" + Hundredths(f.loss_pct100);
  *out += std::string("&voip.") + p + "mos=" + Tenths(d.mos10);
  *out += std::string("&voip.") + p + "rfactor=" + Tenths(d.rfactor10);
  *out += std::string("&voip.") + p + "emos=" + Hundredths(d.emos100);
  *out += std::string(upstream ? "&voip.updistloss=" : "&voip.downdistloss=") + Tenths(window);
  *out += std::string("&voip.") + p + "order=" + Hundredths(f.order_pct100);
  // The downstream discards have a key of their own, so they never overwrite
  // the upstream ones.
  *out += std::string("&voip.") + p + "discards=" + Hundredths(f.discard_pct100);
}

void AppendLists(std::string* out, const VoipDirection& d, bool upstream, bool rfc_jitter) {
  // There is one jitter value per received slot, in packet order, each printed as tenths with a
  // trailing comma. The loss list marks each packet y when lost and n when received.
  std::vector<int32_t> jitter(d.received_ms.size(), 0);
  voip::JitterDetail(d.sent_ms, d.received_ms, d.figures.mean_transit10, rfc_jitter, jitter);
  *out += upstream ? "&detail.jtr=" : "&detail.djtr=";
  for (int32_t c : jitter) *out += Tenths(c) + ",";
  *out += upstream ? "&detail.loss=" : "&detail.dloss=";
  for (int32_t r : d.received_ms) *out += r == voip::kLost ? "y," : "n,";
}

std::string MakeFigures(VoipTestHandle* h, const ReportSnapshot& s) {
  // Only completed directions add figures and lists. The per-packet lists go last, after all the
  // scalar keys.
  std::string out = BuildReportHeader(s.info, nullptr, "voip", h->server->host.c_str(), 0,
                                      h->group_id.load(), h->session_id.c_str(), h->proxy);
  if (h->up.done) AppendDirection(&out, h->up, true);
  if (h->down.done) AppendDirection(&out, h->down, false);
  // The figure is in bits per second: payload plus 40 header bytes, times packets per second,
  // times 8. The defaults of 160 bytes at 50 packets per second give 200*50*8 = 80000.
  ReportAppendf(&out, "&voip.lines=%d&voip.bandwidth=%lld", h->lines,
                static_cast<long long>((int64_t{h->packet_size} + 40) * h->packets_per_second * 8));
  // SIP times appear only for the exchanges the flags asked for, each sent as stored.
  if ((h->sip_flags & kSipRegister) != 0) {
    ReportAppendf(&out, "&voip.register=%d", static_cast<int>(h->sip.register_ms));
  }
  if ((h->sip_flags & kSipInvite) != 0) {
    ReportAppendf(&out, "&voip.invite=%d", static_cast<int>(h->sip.invite_ms));
  }
  if ((h->sip_flags & kSipBye) != 0) {
    ReportAppendf(&out, "&voip.bye=%d", static_cast<int>(h->sip.bye_ms));
  }
  if ((h->sip_flags & kSipAlg) != 0) {
    // A negative verdict prints Err, a positive one Y, and zero N.
    ReportAppendf(&out, "&voip.sipalgfw=%s", h->sip.alg < 0 ? "Err" : h->sip.alg > 0 ? "Y" : "N");
  }
  if (h->stun.tested) {
    const uint32_t a = h->stun.server_address;
    if (a != 0) {
      // The address is in host order, so the top byte is the first dotted octet.
      ReportAppendf(&out, "&voip.stipaddr=%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                    a & 255, static_cast<unsigned>(h->stun.server_port));
    }
    if (h->stun.success) {
      ReportAppendf(&out, "&voip.stlatency=%d&voip.stfail=0", static_cast<int>(h->stun.ms));
    } else {
      out += "&voip.stfail=1";
    }
  }
  if (h->rtt && !h->rtt->samples.empty()) {
    const VoipRtt& r = *h->rtt;
    // Consistency is the minimum as a percent of the maximum, so 20 and 40 give 50. A maximum of
    // zero or below gives -1 and no division.
    ReportAppendf(&out, "&voip.rttmin=%d&voip.rttmax=%d&voip.rttavg=%d&voip.rttconsistency=%d",
                  r.minimum, r.maximum, r.average,
                  r.maximum <= 0 ? -1 : r.minimum * 100 / r.maximum);
  }
  if (h->up.done) AppendLists(&out, h->up, true, h->rfc_jitter);
  if (h->down.done) AppendLists(&out, h->down, false, h->rfc_jitter);
  return out;
}

std::string MakeTables(const VoipTestHandle* h) {
  std::string out;
  for (const auto& [d, name] : {std::pair{&h->up, "Upload"}, std::pair{&h->down, "Download"}}) {
    if (!d->done) continue;
    const size_t n = std::min(d->received_ms.size(), kMaxTableRows);
    // The header sits inside the loop, so a direction with no packets prints no header at all. At
    // most 5000 rows are printed.
    for (size_t i = 0; i < n; ++i) {
      if (i == 0) ReportAppendf(&out, "\n%s Voip packet detail\n[Id, tSent, tRecd]\n", name);
      if (d->received_ms[i] == voip::kLost) {
        ReportAppendf(&out, "%d - - \n", static_cast<int>(i));
      } else {
        ReportAppendf(&out, "%d %d %d\n", static_cast<int>(i), static_cast<int>(d->sent_ms[i]),
                      static_cast<int>(d->received_ms[i]));
      }
    }
  }
  return out;
}

int Chunks(const std::string& text, int index, std::string* piece) {
  const size_t at = static_cast<size_t>(index) * kBodyChunk;
  // -1 past the end closes the section; otherwise the piece's length is returned.
  if (at >= text.size()) return -1;
  piece->append(text, at, kBodyChunk);
  return static_cast<int>(piece->size());
}

int FiguresSection(int index, std::string* piece, void* user) {
  return Chunks(static_cast<VoipReportBody*>(user)->figures, index, piece);
}
int TablesSection(int index, std::string* piece, void* user) {
  return Chunks(static_cast<VoipReportBody*>(user)->tables, index, piece);
}

template <typename Sink>
int WriteBody(Sink sink, void* sink_data, VoipReportBody* body) {
  // Sections go out in a fixed order: figures, console head, console log, then tables. Their byte
  // counts are summed.
  int total = WriteReportSectionsTo(sink, sink_data, FiguresSection, body);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleHeadSection, body->snapshot);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleLogSection, body->snapshot);
  total += WriteReportSectionsTo(sink, sink_data, TablesSection, body);
  return total;
}

void Prepare(VoipReportBody* body) {
  // Built only once per pass, so the counting and sending passes share the same snapshot and
  // strings.
  if (!body->snapshot->taken) TakeReportSnapshot(body->snapshot);
  if (!body->made) {
    body->figures = MakeFigures(body->handle, *body->snapshot);
    body->tables = MakeTables(body->handle);
    body->made = true;
  }
}

int WriteVoipReportBody(EngineSocket* connection, void* user) {
  auto* body = static_cast<VoipReportBody*>(user);
  // The counting pass fixes everything for the sending pass.
  if (connection == nullptr) {
    // Clearing both flags makes the counting pass rebuild from current state. The sending pass
    // then reuses it, so the sent length matches the counted one.
    body->snapshot->taken = false;
    body->made = false;
  }
  Prepare(body);
  if (connection == nullptr) return WriteBody(ReportSink{nullptr}, nullptr, body);
  return WriteBody(ReportSocketSink, connection, body);
}

void VoipReportReply(const char* data, int length, void* user) {
  auto* body = static_cast<VoipReportBody*>(user);
  int report_id = 0;
  int group_id = 0;
  // A negative length is read as empty.
  ParseReportReply(std::string_view(data, static_cast<size_t>(std::max(length, 0))), &report_id,
                   &group_id);
  // report_id is stored even when the reply yields none (0). A group id replaces the stored one
  // only when positive.
  body->handle->report_id.store(report_id);
  if (group_id > 0) body->handle->group_id.store(group_id);
}

}  // namespace

std::string VoipReportBodyText(VoipTestHandle* h) {
  ReportSnapshot snapshot;
  // A fresh snapshot is taken, and the sections are written in the same order as a post, into a
  // string.
  VoipReportBody body{h, &snapshot, {}, {}, false};
  Prepare(&body);
  std::string text;
  WriteBody(ReportStringSink, &text, &body);
  return text;
}

int PostVoipReport(VoipTestHandle* h) {
  // Without a report server nothing is posted and 0 is returned.
  if (!h->report_server) return 0;
  ReportSnapshot snapshot;
  VoipReportBody body{h, &snapshot, {}, {}, false};
  return PostTestResults(h->report_server.get(), "VoIP", WriteVoipReportBody, VoipReportReply,
                         &body, nullptr);
}

}  // namespace ombrel::engine
