#include "engine/capacity/capacity_report.h"

#include <algorithm>
#include <memory>

#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/core/http_client.h"
#include "engine/core/run_info.h"
#include "protocol/server_protocol.h"

namespace ombrel::engine {

namespace {

// Entries of a list per piece of the body.
constexpr size_t kEntriesPerPiece = 32;

bool Valid(const CapacityReport* r) {
  return r != nullptr && r->tag.load(std::memory_order_acquire) == kCapacityReportTag;
}

CapacityReportBlock* Block(CapacityReport* r, int direction) {
  return direction == kCapacityUpstream ? &r->up : &r->down;
}

int16_t Short(int v) {
  return static_cast<int16_t>(std::clamp(v, -32768, 32767));
}

struct Body {
  CapacityReport* report = nullptr;
  ReportSnapshot* snapshot = nullptr;
};

int Figures(int index, std::string* out, void* user) {
  const auto* body = static_cast<const Body*>(user);
  const CapacityReport& r = *body->report;
  const CapacityReportBlock& d = r.down;
  const CapacityReportBlock& u = r.up;
  switch (index) {
    case 0:
      *out = BuildReportHeader(body->snapshot->info, nullptr, "capacity", r.test_to.c_str(),
                               r.test_spec_id, r.group_id, r.key.c_str(), r.proxy);
      break;
    case 1: {
      if (d.kbps > 0) {
        ReportAppendf(out, "&capacity.dcapacity=%u&capacity.dpackets=%u&capacity.dmaxbandwidth=%u",
                      static_cast<unsigned>(d.kbps) * 1000u,
                      static_cast<unsigned>(d.packets_per_second),
                      static_cast<unsigned>(d.max_bandwidth_bps));
      }
      if (u.kbps > 0) {
        ReportAppendf(out, "&capacity.ucapacity=%u&capacity.upackets=%u&capacity.umaxbandwidth=%u",
                      static_cast<unsigned>(u.kbps) * 1000u,
                      static_cast<unsigned>(u.packets_per_second),
                      static_cast<unsigned>(u.max_bandwidth_bps));
      }
      const int size = d.packet_size > 0 ? d.packet_size : u.packet_size;
      const int q = d.qos >= 0 ? d.qos : u.qos;
      ReportAppendf(out, "&capacity.packetsize=%d&capacity.qos=%d", size, (q + 5) / 10);
      break;
    }
    default:
      return -1;
  }
  return static_cast<int>(out->size());
}

// One list of a direction's cycles: its key, then pieces of entries.
struct List {
  const CapacityReportBlock* block;
  char letter;
  const char* suffix;  // "tg", "ac", "lo"
  bool first_of_block;
};

std::vector<List> Lists(const CapacityReport& r) {
  std::vector<List> lists;
  for (const auto& [block, letter] : {std::pair{&r.down, 'd'}, std::pair{&r.up, 'u'}}) {
    if (block->records.empty()) continue;
    lists.push_back({block, letter, "tg", true});
    lists.push_back({block, letter, "ac", false});
    lists.push_back({block, letter, "lo", false});
  }
  return lists;
}

int DetailSection(int index, std::string* out, void* user) {
  const auto* body = static_cast<const Body*>(user);
  size_t remaining = static_cast<size_t>(index);
  for (const List& l : Lists(*body->report)) {
    const std::vector<int32_t>& values = l.suffix[0] == 't'   ? l.block->attempted_bps
                                         : l.suffix[0] == 'a' ? l.block->achieved_bps
                                                              : l.block->loss;
    const size_t pieces = 1 + (values.size() + kEntriesPerPiece - 1) / kEntriesPerPiece;
    if (remaining >= pieces) {
      remaining -= pieces;
      continue;
    }
    if (remaining == 0) {
      if (l.first_of_block) ReportAppendf(out, "&detail.packetsize=%d", l.block->packet_size);
      ReportAppendf(out, "&detail.%c%s=", l.letter, l.suffix);
    } else {
      const size_t from = (remaining - 1) * kEntriesPerPiece;
      const size_t to = std::min(values.size(), from + kEntriesPerPiece);
      for (size_t i = from; i < to; ++i) {
        if (i > 0) out->push_back(',');
        const int32_t v = values[i];
        if (l.suffix[0] == 'l') {
          if (v / 100 < 0) {
            out->append("0.00");
          } else {
            ReportAppendf(out, "%d.%02d", v / 100, v % 100);
          }
        } else {
          ReportAppendf(out, "%u", static_cast<unsigned>(v / 8));
        }
      }
    }
    return static_cast<int>(out->size());
  }
  return -1;
}

template <typename Sink>
int WriteBody(Sink sink, void* sink_data, Body* body) {
  int total = 0;
  total += WriteReportSectionsTo(sink, sink_data, Figures, body);
  total += WriteReportSectionsTo(sink, sink_data, DetailSection, body);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleHeadSection, body->snapshot);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleLogSection, body->snapshot);
  return total;
}

int WriteCapacityReportBody(EngineSocket* connection, void* user_data) {
  auto* body = static_cast<Body*>(user_data);
  if (body == nullptr || !Valid(body->report) || body->snapshot == nullptr) return 0;
  // The counting pass fixes everything time-dependent for the sending pass.
  if (connection == nullptr || !body->snapshot->taken) TakeReportSnapshot(body->snapshot);
  if (connection == nullptr) return WriteBody(ReportSink{nullptr}, nullptr, body);
  return WriteBody(ReportSocketSink, connection, body);
}

struct Reply {
  int report_id = -1;
  int group_id = -1;
};

void ReportReply(const char* data, int length, void* user_data, const HttpResponse*) {
  auto* reply = static_cast<Reply*>(user_data);
  ParseReportReply(std::string_view(data, static_cast<size_t>(std::max(length, 0))),
                   &reply->report_id, &reply->group_id);
}

}  // namespace

std::string CapacityReportBodyText(CapacityReport* report, ReportSnapshot* snapshot) {
  std::string text;
  if (!Valid(report)) return text;
  ReportSnapshot local;
  if (snapshot == nullptr) snapshot = &local;
  if (!snapshot->taken) TakeReportSnapshot(snapshot);
  Body body{report, snapshot};
  WriteBody(ReportStringSink, &text, &body);
  return text;
}

int CreateCapacityReport(CapacityReport** report) {
  if (report == nullptr) return kErrInvalidParameter;
  *report = MakeOrNull<CapacityReport>().release();  // owned by the caller until destroyed
  return *report == nullptr ? kErrNoResource : kErrNone;
}

int DestroyCapacityReport(CapacityReport* report) {
  if (!Valid(report)) return kErrInvalidHandle;
  report->tag.store(0, std::memory_order_release);
  std::unique_ptr<CapacityReport> owned(report);  // the record ends here
  return kErrNone;
}

int SetCapacityReportDirection(CapacityReport* r, int direction, int kbps, int qos,
                               int packets_per_second, int packet_size, const PacketRecord* records,
                               int count) {
  if (!Valid(r)) return kErrInvalidHandle;
  CapacityReportBlock* b = Block(r, direction);
  b->kbps = kbps;
  b->qos = Short(qos);
  b->packets_per_second = packets_per_second;
  b->packet_size = Short(packet_size);
  if (records != nullptr && count > 0) {
    b->records.assign(records, records + count);
  } else {
    b->records.clear();
  }
  return kErrNone;
}

int SetCapacityReportCycles(CapacityReport* r, int direction, const int32_t* attempted_bps,
                            const int32_t* achieved_bps, const int32_t* loss, int count) {
  if (!Valid(r)) return kErrInvalidHandle;
  CapacityReportBlock* b = Block(r, direction);
  const size_t n = (attempted_bps && achieved_bps && loss && count > 0) ? size_t(count) : 0;
  b->attempted_bps.assign(attempted_bps, attempted_bps + n);
  b->achieved_bps.assign(achieved_bps, achieved_bps + n);
  b->loss.assign(loss, loss + n);
  return kErrNone;
}

int SetCapacityReportMaxBandwidth(CapacityReport* r, int direction, int kilobytes_per_second) {
  if (!Valid(r)) return kErrInvalidHandle;
  Block(r, direction)->max_bandwidth_bps = static_cast<int>(
      std::clamp<int64_t>(int64_t{kilobytes_per_second} * 8000, INT32_MIN, INT32_MAX));
  return kErrNone;
}

int SetCapacityReportGroupId(CapacityReport* r, int group_id) {
  if (!Valid(r)) return kErrInvalidHandle;
  r->group_id = group_id;
  return kErrNone;
}

int SetCapacityReportTestSpecId(CapacityReport* r, int test_spec_id) {
  if (!Valid(r)) return kErrInvalidHandle;
  r->test_spec_id = test_spec_id;
  return kErrNone;
}

int SetCapacityReportProxyFlag(CapacityReport* r, int proxy) {
  if (!Valid(r)) return kErrInvalidHandle;
  r->proxy = proxy;
  return kErrNone;
}

int SetCapacityReportTestTo(CapacityReport* r, const char* test_to) {
  if (!Valid(r)) return kErrInvalidHandle;
  r->test_to = test_to != nullptr ? test_to : "";
  return kErrNone;
}

int SendCapacityReport(CapacityReport* r, const char* server, const char* key, int* report_id) {
  if (!Valid(r)) return kErrInvalidHandle;
  LogText("\nSending report to server\n");
  FreezeEngineLog();
  r->key = key != nullptr ? key : GetDefaultSessionId();
  ReportSnapshot snapshot;
  Body body{r, &snapshot};
  struct Post {
    Body* body;
    Reply reply;
  } post{&body, {}};
  static const std::string kPath(protocol::server::kReportPath);
  const int status = HttpPost(
      server != nullptr ? server : "", kPath.c_str(),
      [](EngineSocket* connection, void* user) {
        return WriteCapacityReportBody(connection, static_cast<Post*>(user)->body);
      },
      [](const char* data, int length, void* user, const HttpResponse* response) {
        ReportReply(data, length, &static_cast<Post*>(user)->reply, response);
      },
      &post);
  int id = -1;
  if (status >= 200 && status < 300) {
    id = post.reply.report_id;
    r->report_id = id;
    if (post.reply.group_id > 0) r->group_id = post.reply.group_id;
  }
  if (report_id != nullptr) *report_id = id;
  return kErrNone;
}

int GetCapacityReportGroupId(CapacityReport* r, int* group_id) {
  if (!Valid(r)) return kErrInvalidHandle;
  if (group_id != nullptr) *group_id = r->group_id;
  return kErrNone;
}

}  // namespace ombrel::engine
