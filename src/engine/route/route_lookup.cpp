/*
 * Resolves the traced hops' addresses into names, owners and locations over one HTTP connection to
 * the report server, reads a trace run by a server into the hop list, and formats the summary and
 * the report. RouteLookupStep collects addresses not yet requested, sends one request for them and
 * drains any replies line by line into ApplyLookupLine; RouteFinalLookups repeats that step until
 * the replies stop. TraceRouteFromServer streams the server's trace through the handle's stream
 * reader into ApplyStreamLine, then computes statistics, logs the summary and posts the report.
 * Hop data is read and written under hops_mutex, which ApplyLookupLine, ApplyStreamLine and the
 * formatters take themselves.
 */
#include <algorithm>
#include <cstring>

#include "base/form_codec.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/http_client.h"
#include "engine/core/report.h"
#include "engine/route/route_handle.h"

namespace ombrel::engine {

namespace route = protocol::route;

namespace {

// Truncated to 32 bits; the unsigned differences taken later stay correct across the wrap.
uint32_t Now() {
  return static_cast<uint32_t>(EngineClock().NowMs());
}

// The server descriptor look-ups go to: the report server.
const CServerConfig* LookupServer(RouteTestHandle* h) {
  return h->server.get();
}

// Null and empty both become "-", so a report list never has an empty field.
const char* OrDash(const char* text) {
  return text != nullptr && *text != '\0' ? text : "-";
}

}  // namespace

// A linear search returns the existing copy, so equal texts share one pointer. The deque keeps
// earlier strings in place as it grows, so the pointers stay valid. Both callers here hold the hop
// lock.
const char* InternText(RouteTestHandle* h, std::string_view text) {
  for (const std::string& t : h->texts) {
    if (t == text) return t.c_str();
  }
  // Bounded by the hops: at most three texts per hop ever reach here.
  h->texts.emplace_back(text);
  return h->texts.back().c_str();
}

// Skips hops without an address and hops already requested, and marks the rest, so each hop is
// asked for once. The limit is checked before an address is added, so the list can end one address
// past it; the remaining hops wait for the next call.
std::string CollectLookupAddresses(RouteTestHandle* h) {
  std::lock_guard lock(h->hops_mutex);
  std::string list;
  for (RouteHop& hop : h->hop_list) {
    if (hop.address == 0 || (hop.flags & kHopLookupRequested)) continue;
    if (list.size() > route::kLookupListSoftLimit) break;
    hop.flags |= kHopLookupRequested;
    list += route::DottedAddress(hop.address);
    list += ',';
  }
  return list;
}

// An end line lowers the count of outstanding requests, never below zero. An address line updates
// the first hop in TTL order whose address matches; a line with an unknown or unparsable address
// changes nothing.
void ApplyLookupLine(RouteTestHandle* h, std::string_view line, uint32_t now) {
  const route::LookupLine parsed = route::ParseLookupLine(line);
  if (parsed.kind == route::LookupLine::Kind::kEof) {
    if (h->pending_lookups > 0) h->pending_lookups -= 1;
  } else if (parsed.kind == route::LookupLine::Kind::kAddress &&
             parsed.field != route::LookupLine::Field::kNone) {
    const auto address = route::ParseDotted(parsed.address);
    std::lock_guard lock(h->hops_mutex);
    RouteHop* hop = nullptr;
    for (RouteHop& candidate : h->hop_list) {
      if (address && candidate.address == *address) {
        hop = &candidate;
        break;
      }
    }
    if (hop != nullptr) {
      switch (parsed.field) {
        case route::LookupLine::Field::kOwner:
          hop->owner = InternText(h, parsed.value);
          h->flags.fetch_or(kRouteChanged);
          break;
        case route::LookupLine::Field::kGeo: {
          h->flags.fetch_or(kRouteChanged | kRouteLocationsChanged);
          // The locations list keeps each full value once, while the hop keeps the part before the
          // first ';'; "Lyon;France" gives "Lyon", and a value without ';' is kept whole.
          if (std::find(h->locations.begin(), h->locations.end(), parsed.value) ==
              h->locations.end())
            h->locations.push_back(parsed.value);
          hop->geo = InternText(h, parsed.value.substr(0, parsed.value.find(';')));
          break;
        }
        case route::LookupLine::Field::kName:
          hop->name = InternText(h, parsed.value);
          h->flags.fetch_or(kRouteChanged);
          break;
        case route::LookupLine::Field::kNone:
          break;
      }
    }
  }
  // Refreshed whenever kRouteChanged is set, whether this line or an earlier one set it.
  if (h->flags.load() & kRouteChanged) h->last_lookup_ms = now;
}

// Builds the request from the head, the address list, the middle text, the host line, any proxy
// credential headers and a closing blank line.
std::string LookupRequest(const CServerConfig& server, std::string_view list,
                          const HttpProxySettings& proxy) {
  // The host goes into the header block: a line break in it would forge headers.
  std::string host = server.host;
  std::erase_if(host, [](char c) { return c == '\r' || c == '\n'; });
  std::string request(route::kLookupRequestHead);
  if (!proxy.host.empty()) {
    // The connection goes to the proxy (HttpConnect), which needs the whole
    // URL and its own credentials to pass the request on.
    request.insert(4, "http://" + ProxyTargetHost(host) + ":" + std::to_string(server.port));
  }
  request += list;
  request += route::kLookupRequestMiddle;
  request += host;
  request += "\r\n";
  request += GetProxyCredentialHeaders(proxy);
  request += "\r\n";
  return request;
}

// Does nothing without a report server host. The connection opens on first need; if it fails, the
// look-ups are closed for the rest of the run and never retried.
void RouteLookupStep(RouteTestHandle* h) {
  const CServerConfig* server = LookupServer(h);
  if (server == nullptr || server->host.empty()) return;
  const std::string list = CollectLookupAddresses(h);
  if (!list.empty()) {
    if (h->lookup_connection == nullptr && !h->lookup_closed) {
      // Every request on this connection is written for the way it was made.
      h->lookup_proxy = CurrentProxySettings();
      h->lookup_connection = HttpConnect(server->host.c_str(), server->port, nullptr, 0, 0);
      if (h->lookup_connection == nullptr) h->lookup_closed = true;
    }
    if (h->lookup_connection != nullptr && !h->lookup_closed) {
      const std::string request = LookupRequest(*server, list, h->lookup_proxy);
      SendAll(h->lookup_connection, request.data(), static_cast<int>(request.size()));
      // Each request sent adds one outstanding reply, which an end line removes.
      h->pending_lookups += 1;
      h->last_lookup_ms = Now();
    }
  }
  char buffer[1000];
  // Drains what has arrived until a read returns 0; a negative read closes the look-ups for good.
  // Partial lines wait in lookup_lines for the next chunk.
  while (h->lookup_connection != nullptr && !h->lookup_closed) {
    const int n = SocketReceive(h->lookup_connection, 0, 0, buffer, sizeof buffer);
    if (n < 0) {
      h->lookup_closed = true;
      break;
    }
    if (n == 0) break;
    h->lookup_lines.Feed(std::string_view(buffer, static_cast<size_t>(n)),
                         [&](std::string_view line) { ApplyLookupLine(h, line, Now()); });
  }
}

// Repeats the step until the run is terminated, the connection is gone, no reply is outstanding,
// or nothing changed for (pending + 1) × 5000 ms; with 2 outstanding, that is 15 s since
// last_lookup_ms.
void RouteFinalLookups(RouteTestHandle* h, uint32_t start_ms) {
  h->last_lookup_ms = Now();
  const CServerConfig* server = LookupServer(h);
  if (server != nullptr && !server->host.empty()) {
    for (;;) {
      if (h->Terminate.load() != 0) break;
      RouteLookupStep(h);
      // Progress counts down from 99 by one for each outstanding reply.
      h->percent.store(std::clamp(99 - h->pending_lookups, 0, 99));
      if (h->lookup_closed || h->lookup_connection == nullptr) break;
      if (h->pending_lookups == 0) break;
      if (Now() - h->last_lookup_ms >= static_cast<uint32_t>(h->pending_lookups + 1) * 5000u) break;
      EngineClock().SleepMs(100);
    }
  }
  // The summary is logged even when no look-up was possible.
  LogText(RouteSummaryText(h, Now() - start_ms));
}

void CloseRouteLookups(RouteTestHandle* h) {
  // Nulling the pointer makes a second close harmless.
  if (h->lookup_connection != nullptr) CloseEngineSocket(h->lookup_connection);
  h->lookup_connection = nullptr;
}

// An end line sets stream_ended, and the feeders check it before each line, so everything after it
// is dropped. Percent is capped at 99.
void ApplyStreamLine(RouteTestHandle* h, std::string_view line) {
  const route::StreamLine kind = route::ClassifyStreamLine(line);
  switch (kind.kind) {
    case route::StreamLine::Kind::kEof:
      h->stream_ended = true;
      return;
    case route::StreamLine::Kind::kDnsTime:
      h->dns_ms = kind.number;
      return;
    case route::StreamLine::Kind::kPercent:
      h->percent.store(std::min(kind.number, 99));
      return;
    case route::StreamLine::Kind::kRoute:
      break;
    default:
      return;
  }
  const route::RouteLine parsed = route::ParseRouteLine(kind.rest);
  h->stream_route = true;
  std::lock_guard lock(h->hops_mutex);
  h->dest_address = parsed.destination;
  h->dest_text = route::DottedAddress(parsed.destination);
  h->entered_name = parsed.entered_name;
  h->source_address = parsed.source;
  for (const route::StreamHop& s : parsed.hops) {
    int n = s.number;
    // Marker numbers of 900 and above go to the TTL after the last placed hop: after hop 7, 999
    // lands at TTL 8 and 1000 at TTL 9, and hop_number keeps 999 and 1000.
    if (n >= 900) n = h->last_server_hop + 1;
    // The server's numbers decide where hops go: only TTLs a trace can have.
    if (n < 1 || n > route::kMaxTtl) continue;
    h->last_server_hop = n;
    RouteHop* hop = CreateHopLocked(h, n);
    // hops is the highest TTL placed so far.
    if (n > h->hops) h->hops = n;
    hop->from_server = 1;
    hop->hop_number = s.number >= 900 ? s.number : n;
    hop->address = s.address;
    hop->avg_ms = s.avg_ms;
    if (s.address == h->dest_address && s.avg_ms > 0) hop->flags |= kHopDestination;
    hop->min_ms = s.min_ms;
    hop->max_ms = s.max_ms;
    // Percent becomes permille (12 gives 120); zero and negative values such as -1 are kept as
    // they are.
    hop->loss_permille = s.loss_percent > 0 ? s.loss_percent * 10 : s.loss_percent;
    hop->name = s.name.empty() ? nullptr : InternText(h, s.name);
    hop->owner = s.owner.empty() ? nullptr : InternText(h, s.owner);
    hop->geo = s.location.empty() ? nullptr : InternText(h, s.location);
    hop->dsf = s.dsf;
  }
  h->flags.fetch_or(kRouteChanged);
}

void TraceRouteFromServer(RouteTestHandle* h) {
  // owned frees the descriptor on every return below.
  CServerConfig* trace_server = CreateServerConfig(h->trace_from_server.c_str());
  if (trace_server == nullptr) {
    FailHandle(h, kErrNoResource);
    return;
  }
  std::unique_ptr<CServerConfig, void (*)(CServerConfig*)> owned(trace_server, FreeServerConfig);
  LogText("Start route test from server\n");
  const uint32_t start = Now();
  // A zero result means the trace server's configuration could not be fetched, and the test fails
  // as unreachable.
  if (GetServerConfig(trace_server) == 0) {
    LogText("Failed to get server config\n");
    FailHandle(h, kErrServerUnreachable);
    return;
  }
  // The trace runs from the server back to this client, so the destination is the client address
  // as the server sees it.
  h->dest_address = trace_server->client_address;
  h->dest_text = route::DottedAddress(h->dest_address);
  h->client_text = route::DottedAddress(trace_server->address);
  PublishState(h, kStateTesting);
  // Clears the stream state before the request, so nothing from an earlier run can count.
  h->stream.Reset();
  h->stream_ended = false;
  h->stream_route = false;
  h->last_server_hop = -1;

  route::TraceRequest request;
  request.url = h->dest_text;
  request.dh = trace_server->host;
  request.pings_per_hop = h->pings_per_hop;
  request.ping_timeout_ms = h->ping_timeout_ms;
  request.null_hops = h->null_hops;
  request.node_timeout_ms = h->node_timeout_ms;
  request.test_id = h->test_id;
  const std::optional<std::string> path = route::FormatTracePath(request);
  if (!path) {
    FailHandle(h, kErrInvalidParameter);
    return;
  }
  // Drops chunks once the stream has ended, and empty chunks. The response's binary flag tells the
  // reader how to decode the chunk.
  auto on_body = [](const char* data, int length, void* user, const HttpResponse* response) {
    auto* handle = static_cast<RouteTestHandle*>(user);
    if (handle->stream_ended || length <= 0) return;
    const bool binary = response != nullptr && response->binary != 0;
    handle->stream.Feed(std::string_view(data, static_cast<size_t>(length)), binary,
                        [&](std::string_view line) {
                          if (!handle->stream_ended) ApplyStreamLine(handle, line);
                        });
  };
  const int status = HttpGetUrl(trace_server->host.c_str(), trace_server->port, path->c_str(),
                                on_body, h, 0, nullptr, 0);
  // A terminated run ends before the status is judged.
  if (h->Terminate.load() != 0) {
    PublishState(h, kStateTerminated);
    return;
  }
  if (status != 200) {
    if (status == 0) {
      LogText("No response from server for route test request\n");
    } else {
      LogPrintf("Server responded %d to route test request\n", status);
    }
    // A failed trace says why: the page would otherwise read "No Error".
    const int code = status == 0 ? kErrServerUnreachable : kErrNoData;
    FailHandle(h, code);
    return;
  }
  if (!h->stream_route) {
    // The server's trace failed after it had begun to answer: there is no
    // route to show, whatever the status said.
    LogText("Route test from server ended without a route\n");
    FailHandle(h, kErrNoData);
    return;
  }
  LogText("\nRoute test from server completed OK\n");
  // If the state is no longer Testing, the run ends here without statistics or a report.
  if (LoadState(h->State) != kStateTesting) return;
  {
    std::lock_guard lock(h->hops_mutex);
    ComputeRouteStatisticsLocked(h);
  }
  LogText(RouteSummaryText(h, Now() - start));
  h->HasResults.store(1);
  if (h->server) {
    PublishState(h, kStateSendingReport);
    LogText("Sending route test report\n");
    PostRouteReport(h);
  }
  PublishState(h, kStateComplete);
}

std::string RouteSummaryText(RouteTestHandle* h, uint32_t elapsed_ms) {
  std::lock_guard lock(h->hops_mutex);
  std::string out;
  ReportAppendf(&out, "TraceRoute to %s : ElapsedTime = %ums\n",
                route::DottedAddress(h->dest_address).c_str(), elapsed_ms);
  ReportAppendf(&out, "Hops = %d\n", h->hops);
  ReportAppendf(&out, "EndMs = %d\n", h->end_ms);
  ReportAppendf(&out, "MaxMs = %d\n", h->max_ms);
  // Permille prints as percent with one decimal: 125 becomes "12.5%".
  ReportAppendf(&out, "EndLoss = %d.%d%%\n", h->end_loss_permille / 10, h->end_loss_permille % 10);
  ReportAppendf(&out, "MaxLoss = %d.%d%%\n\n", h->max_loss_permille / 10,
                h->max_loss_permille % 10);
  for (const RouteHop& hop : h->hop_list) {
    const std::string address = hop.address ? route::DottedAddress(hop.address) : "?";
    // Server hops carry only their max and min times; local hops list each sent ping's time, or
    // "-" for a ping that was not answered.
    if (hop.from_server) {
      ReportAppendf(&out, "%02d: %s max hop time:%d min hop time:%d ", hop.hop_number,
                    address.c_str(), hop.max_ms, hop.min_ms);
    } else {
      ReportAppendf(&out, "%02d: %s sent:%d received:%d ", hop.hop_number, address.c_str(),
                    hop.sent, hop.received);
      for (int k = 0; k < hop.sent; ++k) {
        const RoutePing& p = hop.pings[static_cast<size_t>(k)];
        if (p.answer_type >= 0) {
          ReportAppendf(&out, "%dms ", static_cast<int>(p.recv_ms - p.send_ms));
        } else {
          out += "- ";
        }
      }
    }
    out += "\n";
    // Stops after the destination hop, so later TTLs that repeated it are left out.
    if (hop.flags & kHopDestination) break;
  }
  return out;
}

std::string RouteReportBody(RouteTestHandle* h) {
  std::lock_guard lock(h->hops_mutex);
  std::string out;
  std::string entered;
  base::UrlEncodeAppend(&entered, h->entered_name);
  // Totals round to the nearest percent: (125 + 5) / 10 = 13 and (124 + 5) / 10 = 12. The per-hop
  // loss below truncates instead, so 125 gives 12.
  ReportAppendf(&out,
                "&route.ipto=%s&route.ipfrom=%s&route.enteredname=%s&route.dnstime=%d"
                "&route.hops=%d&route.endms=%d&route.maxms=%d&route.endloss=%d&route.maxloss=%d",
                h->dest_text.c_str(), h->client_text.c_str(), entered.c_str(), h->dns_ms, h->hops,
                h->end_ms, h->max_ms, (h->end_loss_permille + 5) / 10,
                (h->max_loss_permille + 5) / 10);
  // Which hops: all while they exist, only those counted once the
  // destination answered, never past a hop numbered 1000.
  std::vector<const RouteHop*> listed;
  const bool reached = (h->flags.load() & kRouteDestinationReached) != 0;
  for (size_t i = 0; i < h->hop_list.size(); ++i) {
    if (reached && static_cast<int>(i) >= h->hops) break;
    listed.push_back(&h->hop_list[i]);
    if (h->hop_list[i].hop_number == kHopUnreachedDestination) break;
  }
  // Without hops, the body holds the totals only.
  if (listed.empty()) return out;
  struct List {
    const char* key;
    std::string (*value)(const RouteHop&);
  };
  static const List kLists[] = {
      {"&detail.ms=", [](const RouteHop& p) { return std::to_string(p.avg_ms); }},
      {"&detail.minms=", [](const RouteHop& p) { return std::to_string(p.min_ms); }},
      {"&detail.maxms=", [](const RouteHop& p) { return std::to_string(p.max_ms); }},
      {"&detail.loss=", [](const RouteHop& p) { return std::to_string(p.loss_permille / 10); }},
      {"&detail.ips=",
       [](const RouteHop& p) {
         return p.address ? route::DottedAddress(p.address) : std::string("?");
       }},
      {"&detail.hops=", [](const RouteHop& p) { return std::to_string(p.hop_number); }},
      {"&detail.dsf=", [](const RouteHop& p) { return std::to_string(p.dsf); }},
      {"&detail.nname=",
       [](const RouteHop& p) {
         std::string v;
         base::UrlEncodeAppend(&v, OrDash(p.name));
         return v;
       }},
  };
  // Each key is followed by one comma-terminated value per listed hop, in the same hop order for
  // every key.
  for (const List& list : kLists) {
    out += list.key;
    for (const RouteHop* hop : listed) out += list.value(*hop) + ",";
  }
  return out;
}

namespace {

struct RouteReportPost {
  RouteTestHandle* handle;
  ReportSnapshot snapshot;
  std::string figures;
};

// Provides a single section, the figures; any later index ends the sections.
int FiguresSection(int index, std::string* piece, void* user) {
  if (index != 0) return -1;
  *piece = static_cast<RouteReportPost*>(user)->figures;
  return static_cast<int>(piece->size());
}

int WriteRouteReport(EngineSocket* connection, void* user) {
  auto* post = static_cast<RouteReportPost*>(user);
  // The figures are built on a call without a connection, or when no snapshot has been taken yet;
  // a later call that has a connection reuses them, so the text sent matches the text built
  // earlier.
  if (connection == nullptr || !post->snapshot.taken) {
    TakeReportSnapshot(&post->snapshot);
    RouteTestHandle* h = post->handle;
    post->figures =
        BuildReportHeader(post->snapshot.info, nullptr, "route", h->dest_text.c_str(), h->test_id,
                          h->group_id.load(),
                          h->session_id.empty() ? nullptr : h->session_id.c_str(), h->proxy_flag) +
        RouteReportBody(h);
  }
  const ReportSink sink = connection == nullptr ? ReportSink{nullptr} : ReportSocketSink;
  int total = WriteReportSectionsTo(sink, connection, FiguresSection, post);
  total += WriteReportSectionsTo(sink, connection, ConsoleHeadSection, &post->snapshot);
  total += WriteReportSectionsTo(sink, connection, ConsoleLogSection, &post->snapshot);
  // The total is the sum of what the three section writes report.
  return total;
}

void RouteReportReply(const char* data, int length, void* user) {
  auto* post = static_cast<RouteReportPost*>(user);
  int report_id = -1;
  int group_id = -1;
  ParseReportReply(std::string_view(data, static_cast<size_t>(std::max(length, 0))), &report_id,
                   &group_id);
  post->handle->report_id.store(report_id);
  // The report id is stored even when parsing leaves it at -1, while the group id is kept only
  // when positive.
  if (group_id > 0) post->handle->group_id.store(group_id);
  LogPrintf("KvrId=%d\n", report_id);
}

}  // namespace

int PostRouteReport(RouteTestHandle* h) {
  if (!h->server) return 0;
  // Only a local trace refreshes the client address here; a server-run trace keeps the address it
  // got from the trace server.
  if (h->trace_from_server.empty()) {
    if (GetServerConfig(h->server.get()) != 0) {
      h->client_address = h->server->client_address;
      h->client_text = route::DottedAddress(h->client_address);
    }
  }
  RouteReportPost post{h, {}, {}};
  return PostTestResults(h->server.get(), "Route", WriteRouteReport, RouteReportReply, &post,
                         nullptr);
}

}  // namespace ombrel::engine
