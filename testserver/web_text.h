#pragma once

// Stored reports as JSON for programs and as HTML pages for people.

#include <string>
#include <string_view>
#include <vector>

#include "testserver/report_store.h"

namespace ombrel::testserver {

// Report fields are whatever a client posted. Both escapers give valid UTF-8
// whatever the input: a byte that does not start a valid UTF-8 sequence (an
// overlong form, a surrogate, a cut sequence) becomes U+FFFD, one per byte.

// A JSON string literal: quote and backslash escaped, control characters and
// DEL as \n, \r, \t or \u00XX.
std::string JsonString(std::string_view text);
// Text for HTML content and quoted attribute values: & < > " ' as
// references; control characters other than tab and line breaks, and DEL,
// become U+FFFD.
std::string HtmlEscape(std::string_view text);

// {"id":..,"plugin":..,"test_id":..,"received_at":..,"peer":..,"fields":{..}}; a
// name given twice keeps its last non-empty value in "fields". With `full`,
// also "field_list" (every pair in order) and "raw_body".
std::string ReportJson(const StoredReport& report, bool full);

std::string ReportListHtml(const std::vector<StoredReport>& reports, int64_t total);
std::string ReportHtml(const StoredReport& report);
std::string NotFoundHtml(std::string_view message);

}  // namespace ombrel::testserver
