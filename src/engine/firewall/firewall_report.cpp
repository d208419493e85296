// The blocked-port list and the report of one group.

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/core/engine_log.h"
#include "engine/core/report.h"
#include "engine/firewall/firewall_handle.h"

namespace ombrel::engine {

namespace {

// The firewall kind's error reports (no descriptions of its own).
const bool kErrorReportsRegistered = [] {
  RegisterErrorReportKind(12, "firewall", {});
  return true;
}();

// Runs listed before the list stops (a run open at that moment still ends it).
constexpr int kMaxBlockedRuns = 100;
constexpr size_t kBlockedPieceLength = 64;
constexpr int kMaxTimesPerPort = 300;
constexpr size_t kBodyChunk = 1024;

bool Tested(int port) {
  return port >= 1 && port <= 65535;
}

bool Blocked(const FirewallPortGroup& g, int port) {
  const int32_t* s = g.slots(port);
  return std::all_of(s, s + g.probes, [](int32_t t) { return t < 0; });
}

struct FirewallReportBody {
  FirewallTestHandle* handle = nullptr;
  FirewallPortGroup* group = nullptr;
  bool failed = false;
  ReportSnapshot* snapshot = nullptr;
  std::string text;  // the firewall sections, made once per post
  bool made = false;
};

std::string MakeSections(FirewallTestHandle* h, const FirewallPortGroup& g, bool failed,
                         const ReportSnapshot& s) {
  const std::string test_to = g.target.empty() ? h->server->host : g.target;
  std::string out = BuildReportHeader(s.info, nullptr, "firewall", test_to.c_str(), h->test_spec_id,
                                      h->group_id.load(), h->report_key.c_str(), h->proxy);
  int64_t sum = 0;
  int count = 0;
  int maximum = 0;
  int minimum = 0;
  for (int port = g.first_port; port <= g.last_port && !g.times.empty(); ++port) {
    const int32_t* slots = g.slots(port);
    for (int i = 0; i < g.probes; ++i) {
      if (slots[i] < 0) continue;
      if (count == 0 || slots[i] > maximum) maximum = slots[i];
      if (count == 0 || slots[i] < minimum) minimum = slots[i];
      sum += slots[i];
      ++count;
    }
  }
  if (count > 0) {
    const int64_t tenths = 10 * sum / count;
    ReportAppendf(&out,
                  "&firewall.avgresponse=%d.%d&firewall.maxresponse=%d&firewall.minresponse=%d",
                  static_cast<int>(tenths / 10), static_cast<int>(tenths % 10), maximum, minimum);
  }
  if (g.first_port == g.last_port) {
    ReportAppendf(&out, "&firewall.ports=%d", g.first_port);
  } else {
    ReportAppendf(&out, "&firewall.ports=%d-%d", g.first_port, g.last_port);
  }
  ReportAppendf(&out,
                "&firewall.tpopen=%d&firewall.tpblock=%d&firewall.popen=%d&firewall.pblock=%d",
                failed ? -1 : static_cast<int>(h->open_ports.load()),
                failed ? -1 : static_cast<int>(h->blocked_ports.load()), g.open, g.blocked);
  ReportAppendf(&out, "&firewall.protocol=%s", g.udp() ? "udp" : "tcp");
  for (size_t at = 0; at < g.blocked_list.size(); at += kBlockedPieceLength) {
    if (at == 0) out += "&firewall.pblocklist=";
    out += g.blocked_list.substr(at, kBlockedPieceLength);
  }
  out += "&detail.times=";
  bool first = true;
  for (int port = g.first_port; port <= g.last_port && !g.times.empty(); ++port) {
    if (!Tested(port)) continue;
    if (!first) out += ',';
    first = false;
    ReportAppendf(&out, "p=%d%c", port, g.udp() ? 'U' : 'T');
    const int32_t* slots = g.slots(port);
    for (int i = 0; i < std::min(g.probes, kMaxTimesPerPort); ++i) {
      ReportAppendf(&out, ",%d", static_cast<int>(slots[i]));
    }
  }
  if (!g.blocked_list.empty()) out += "&detail.pblock=";
  return out;
}

int FirewallSection(int index, std::string* piece, void* user) {
  auto* body = static_cast<FirewallReportBody*>(user);
  const size_t at = static_cast<size_t>(index) * kBodyChunk;
  if (at >= body->text.size()) return -1;
  piece->append(body->text, at, kBodyChunk);
  return static_cast<int>(piece->size());
}

template <typename Sink>
int WriteBody(Sink sink, void* sink_data, FirewallReportBody* body) {
  int total = WriteReportSectionsTo(sink, sink_data, FirewallSection, body);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleHeadSection, body->snapshot);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleLogSection, body->snapshot);
  return total;
}

void Prepare(FirewallReportBody* body) {
  if (!body->snapshot->taken) TakeReportSnapshot(body->snapshot);
  if (!body->made) {
    body->text = MakeSections(body->handle, *body->group, body->failed, *body->snapshot);
    body->made = true;
  }
}

int WriteFirewallReportBody(EngineSocket* connection, void* user) {
  auto* body = static_cast<FirewallReportBody*>(user);
  // The counting pass fixes everything for the sending pass.
  if (connection == nullptr) {
    body->snapshot->taken = false;
    body->made = false;
  }
  Prepare(body);
  if (connection == nullptr) return WriteBody(ReportSink{nullptr}, nullptr, body);
  return WriteBody(ReportSocketSink, connection, body);
}

void FirewallReportReply(const char* data, int length, void* user) {
  auto* body = static_cast<FirewallReportBody*>(user);
  int report_id = 0;
  int group_id = 0;
  ParseReportReply(std::string_view(data, static_cast<size_t>(std::max(length, 0))), &report_id,
                   &group_id);
  body->group->report_id = report_id;
  if (group_id > 0) body->handle->group_id.store(group_id);
}

}  // namespace

std::string BuildBlockedPortList(const FirewallPortGroup& g) {
  std::string list;
  if (g.times.empty()) return list;
  int runs = 0;
  int port = g.first_port;
  while (port <= g.last_port && runs <= kMaxBlockedRuns) {
    if (!Tested(port) || !Blocked(g, port)) {
      ++port;
      continue;
    }
    const int start = port;
    while (port + 1 <= g.last_port && Tested(port + 1) && Blocked(g, port + 1)) ++port;
    list += std::to_string(start);
    if (port > start) list += ':' + std::to_string(port);
    list += ',';
    ++runs;
    ++port;
  }
  return list;
}

std::string FirewallReportBodyText(FirewallTestHandle* h, const FirewallPortGroup& g, bool failed) {
  ReportSnapshot snapshot;
  FirewallReportBody body{h, const_cast<FirewallPortGroup*>(&g), failed, &snapshot, {}, false};
  Prepare(&body);
  std::string text;
  WriteBody(ReportStringSink, &text, &body);
  return text;
}

void PostFirewallGroupReport(FirewallTestHandle* h, FirewallPortGroup* g) {
  if (!h->report_server) return;
  ReportSnapshot snapshot;
  FirewallReportBody body{h, g, false, &snapshot, {}, false};
  PostTestResults(h->report_server.get(), "firewall", WriteFirewallReportBody, FirewallReportReply,
                  &body, nullptr);
}

}  // namespace ombrel::engine
