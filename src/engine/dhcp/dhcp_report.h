#pragma once

// The DHCP test's report: the common header, the offer and the requested and
// received option lists, then the console section.

#include <string>

#include "engine/core/report.h"

namespace ombrel::engine {

struct DhcpTestHandle;

inline constexpr int kDhcpErrorReportType = 17;
inline constexpr int kDhcpBindFailureIndex = 1;

struct DhcpReportBody {
  DhcpTestHandle* handle = nullptr;
  ReportSnapshot* snapshot = nullptr;
};
int WriteDhcpReportBody(EngineSocket* connection, void* user_data);
// The whole body as text (tests).
std::string DhcpReportBodyText(DhcpTestHandle* handle, ReportSnapshot* snapshot);

// Posts the report to the handle's server and keeps the answer's ids in the
// handle. Returns the HTTP status, 0 when nothing could be posted.
int PostDhcpReport(DhcpTestHandle* handle);

}  // namespace ombrel::engine
