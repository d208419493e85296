#pragma once

// Stored reports as JSON for programs and as HTML pages for people.

#include <cstdint>
#include <deque>
#include <functional>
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
// The same without the quotes, appended to `out`.
void AppendJsonEscaped(std::string_view text, std::string* out);
// Text for HTML content and quoted attribute values: & < > " ' as
// references; control characters other than tab and line breaks, and DEL,
// become U+FFFD.
std::string HtmlEscape(std::string_view text);
void AppendHtmlEscaped(std::string_view text, std::string* out);

// A text too large to build whole, taken a bounded piece at a time: literal
// parts, and parts of a report's text that are escaped only as they are
// taken. Escaped parts are views: what they show must outlive the text.
// Parts may also be added as the queued ones run out (`OnEmpty`,
// `Batched`), so that a report of many fields never has all of its parts
// queued at once; parts added from outside while such a refill is pending
// come before what it adds. The pieces joined are byte for byte the text
// built whole.
class PieceText {
 public:
  // Adds parts; true to be called again when they are used up.
  using Refill = std::function<bool(PieceText&)>;

  void Literal(std::string text);
  void Json(std::string_view text);  // escaped for a JSON string, quotes not added
  void Html(std::string_view text);  // escaped for HTML
  void OnEmpty(Refill refill);
  // Items 0 .. count-1 added a batch at a time, then `after`.
  void Batched(size_t count, std::function<void(PieceText&, size_t)> item,
               std::function<void(PieceText&)> after);

  // Appends the next piece to `out`: whole literals and escaped text for at
  // most about `max_source` bytes of source, never cutting a UTF-8 sequence.
  // False when the text has ended.
  bool Next(size_t max_source, std::string* out);
  // All that is left, at once.
  std::string All();

 private:
  enum class Kind { kLiteral, kJson, kHtml };
  struct Part {
    Kind kind;
    std::string literal;
    std::string_view text;
  };
  std::deque<Part> parts_;
  Refill refill_;
};

// {"id":..,"plugin":..,"test_id":..,"received_at":..,"peer":..,"fields":{..}}; a
// name given twice keeps its last non-empty value in "fields". With `full`,
// also "field_list" (every pair in order) and "raw_body".
std::string ReportJson(const StoredReport& report, bool full);
void AppendReportJson(const StoredReport& report, bool full, PieceText* out);

// The list page: its head up to the first row (`listed` is how many rows
// follow), one row per report, and its tail.
std::string ReportListHtml(const std::vector<StoredReport>& reports, int64_t total);
std::string ReportListHtmlHead(int64_t total, int64_t listed);
void AppendReportRowHtml(const StoredReport& report, PieceText* out);
std::string ReportListHtmlTail(int64_t listed);

// With a `tester_key`, the page of a tester who read it with that key: its
// JSON link carries the key, and it names neither the sender nor the
// listing.
std::string ReportHtml(const StoredReport& report, std::string_view tester_key = {});
void AppendReportHtml(const StoredReport& report, PieceText* out, std::string_view tester_key = {});

// What a tester is shown of a report: the sender's address, the raw body
// and the fields that carry addresses or the machine's identity (the
// client address, the console with its serial number and local address,
// any value with an IPv4 address in it) are the operator's only.
StoredReport TesterView(StoredReport report);
bool PrivateField(std::string_view name, std::string_view value);
std::string NotFoundHtml(std::string_view message);

}  // namespace ombrel::testserver
