#pragma once

// Stored reports as JSON for programs and as HTML pages for people.

#include <string>
#include <string_view>
#include <vector>

#include "testserver/report_store.h"

namespace ombrel::testserver {

// A JSON string literal; bytes that are not valid UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);
std::string HtmlEscape(std::string_view text);

// {"id":..,"plugin":..,"test_id":..,"received_at":..,"peer":..,"fields":{..}}; a
// name given twice keeps its last non-empty value in "fields". With `full`,
// also "field_list" (every pair in order) and "raw_body".
std::string ReportJson(const StoredReport& report, bool full);

std::string ReportListHtml(const std::vector<StoredReport>& reports, int64_t total);
std::string ReportHtml(const StoredReport& report);
std::string NotFoundHtml(std::string_view message);

}  // namespace ombrel::testserver
