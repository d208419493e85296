#include "engine/dhcp/dhcp_report.h"

#include <string_view>

#include "engine/core/encoding.h"
#include "engine/dhcp/dhcp_handle.h"

namespace ombrel::engine {

namespace {

const bool kErrorReportsRegistered = [] {
  RegisterErrorReportKind(
      kDhcpErrorReportType, "dhcp",
      {{kDhcpBindFailureIndex,
        "DHCP: Failed to bind to DHCP client port. May require admin privileges"}});
  return true;
}();

// The option lists are form values: a '+' or '&' in them must reach the
// server as itself, not as a space or a new key.
void AppendValue(std::string* out, const char* key, const std::optional<std::string>& value) {
  *out += key;
  if (value) UrlEncodeAppend(out, *value);
}

int DhcpFigures(int index, std::string* out, void* user) {
  const auto* body = static_cast<const DhcpReportBody*>(user);
  const DhcpTestHandle& h = *body->handle;
  const char offer = h.offer_received && h.offered_address != 0 ? 'y' : 'n';
  switch (index) {
    case 0:
      *out = BuildReportHeader(body->snapshot->info, nullptr, "dhcp", "DHCPservers", h.test_spec_id,
                               h.group_id.load(), h.report_key.c_str(), h.proxy);
      break;
    case 1:
      ReportAppendf(out, "&dhcp.offer=%c", offer);
      AppendValue(out, "&dhcp.optsreq=", h.requested_text);
      AppendValue(out, "&dhcp.optsrecvd=", h.received_text);
      break;
    case 2:
      ReportAppendf(out, "&detail.offer=%c", offer);
      AppendValue(out, "&detail.optsreq=", h.requested_text);
      AppendValue(out, "&detail.optsrecvd=", h.received_text);
      break;
    default:
      return -1;
  }
  return static_cast<int>(out->size());
}

template <typename Sink>
int WriteBody(Sink sink, void* sink_data, DhcpReportBody* body) {
  int total = WriteReportSectionsTo(sink, sink_data, DhcpFigures, body);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleHeadSection, body->snapshot);
  total += WriteReportSectionsTo(sink, sink_data, ConsoleLogSection, body->snapshot);
  return total;
}

void DhcpReportReply(const char* data, int length, void* user_data) {
  auto* body = static_cast<DhcpReportBody*>(user_data);
  int report_id = -1;
  int group_id = -1;
  ParseReportReply(std::string_view(data, static_cast<size_t>(length)), &report_id, &group_id);
  body->handle->report_id.store(report_id);
  // An answer that names no group keeps the page's.
  if (group_id > 0) body->handle->group_id.store(group_id);
}

}  // namespace

int WriteDhcpReportBody(EngineSocket* connection, void* user_data) {
  auto* body = static_cast<DhcpReportBody*>(user_data);
  if (body == nullptr || body->handle == nullptr || body->snapshot == nullptr) return 0;
  // The counting pass fixes everything time-dependent for the sending pass.
  if (connection == nullptr || !body->snapshot->taken) TakeReportSnapshot(body->snapshot);
  if (connection == nullptr) return WriteBody(ReportSink{nullptr}, nullptr, body);
  return WriteBody(ReportSocketSink, connection, body);
}

std::string DhcpReportBodyText(DhcpTestHandle* handle, ReportSnapshot* snapshot) {
  std::string text;
  ReportSnapshot local;
  if (snapshot == nullptr) snapshot = &local;
  if (!snapshot->taken) TakeReportSnapshot(snapshot);
  DhcpReportBody body{handle, snapshot};
  WriteBody(ReportStringSink, &text, &body);
  return text;
}

int PostDhcpReport(DhcpTestHandle* handle) {
  ReportSnapshot snapshot;
  DhcpReportBody body{handle, &snapshot};
  return PostTestResults(handle->server.get(), "DHCP", WriteDhcpReportBody, DhcpReportReply, &body,
                         nullptr);
}

}  // namespace ombrel::engine
