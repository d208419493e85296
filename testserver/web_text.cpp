/*
 * Turns stored reports into JSON for programs and HTML pages for people, escaping every
 * client-supplied string so the output stays valid UTF-8 whatever bytes arrived. Both escapers
 * call Utf8Length at each high byte to decide whether a valid sequence starts there, copying it
 * whole or emitting one replacement per bad byte. PieceText queues literal parts and views of
 * report text that are escaped only when Next takes them, and refill callbacks add more parts as
 * the queue empties. The Append* builders fill a PieceText, and the string-returning wrappers
 * drain it with All; the views point into the report, which must outlive the text.
 */
#include "testserver/web_text.h"

#include <cctype>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>

namespace ombrel::testserver {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  // The lead byte's bit pattern gives the sequence length and its payload bits; any other lead
  // byte, including a lone continuation byte, yields 0.
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07;
  else
    return 0;
  // A sequence cut off by the end of the input is invalid: a three-byte lead with only one byte
  // after it gives 0 here.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six payload bits to the code point.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The smallest code point each length may carry, indexed by length; a smaller one is an overlong
  // form, so C0 AF, which builds 0x2F (below 0x80), is rejected.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Values past the Unicode range and UTF-16 surrogate halves are rejected as well.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

const char kStyle[] =
    "<style>body{font-family:system-ui,sans-serif;margin:2em;color:#222}"
    "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.3em .6em;"
    "text-align:left;vertical-align:top}th{background:#f4f4f4}"
    "td.v{font-family:monospace;white-space:pre-wrap;word-break:break-all;max-width:60em}"
    "</style>";

// Opens a complete page with the shared style; the title is HTML-escaped, so callers may pass
// report text.
std::string PageHead(std::string_view title) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         HtmlEscape(title) + "</title>" + kStyle + "</head><body>\n";
}
std::string PageTail() {
  return "</body></html>\n";
}
std::string Page(std::string_view title, std::string_view body) {
  return PageHead(title) + std::string(body) + PageTail();
}

// Picks one value for a name that may repeat: the first match is taken, then replaced by any later
// non-empty one. Values "5", "", "7" give "7"; "", "" give the first empty one; an absent name
// gives nullptr.
const std::string* FieldValue(const StoredReport& r, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : r.fields)
    if (n == name && (!found || !v.empty())) found = &v;
  return found;
}

}  // namespace

// Works byte by byte: ASCII goes through the switch, and a byte of 0x80 or more is checked as the
// start of a UTF-8 sequence.
void AppendJsonEscaped(std::string_view text, std::string* out_text) {
  std::string& out = *out_text;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const size_t n = Utf8Length(text, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", u);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
    ++i;
  }
}

// Wraps the escaped text in quotes to give a complete JSON string literal.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  AppendJsonEscaped(text, &out);
  out += "\"";
  return out;
}

void AppendHtmlEscaped(std::string_view text, std::string* out_text) {
  std::string& out = *out_text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    // Bytes that are not UTF-8, and control characters other than line
    // breaks and tabs, show as U+FFFD: the page stays well-formed text
    // whatever a client posted.
    if (u >= 0x80) {
      const size_t n = Utf8Length(text, i);
      if (n == 0) {
        out += kReplacement;
      } else {
        out.append(text.substr(i, n));
        // One less than the sequence length, because the loop's own increment supplies the last
        // step.
        i += n - 1;
      }
      continue;
    }
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) {
      out += kReplacement;
      continue;
    }
    // The five characters that could end a text node or a quoted attribute become references; all
    // other ASCII is copied.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  AppendHtmlEscaped(text, &out);
  return out;
}

// Empty text adds no part, here and in Json and Html.
void PieceText::Literal(std::string text) {
  if (!text.empty()) parts_.push_back(Part{Kind::kLiteral, std::move(text), {}});
}
// Only a view is stored: the bytes must stay alive until Next has taken them.
void PieceText::Json(std::string_view text) {
  if (!text.empty()) parts_.push_back(Part{Kind::kJson, {}, text});
}
void PieceText::Html(std::string_view text) {
  if (!text.empty()) parts_.push_back(Part{Kind::kHtml, {}, text});
}
// Replaces any pending refill; Next calls it only once the queue is empty.
void PieceText::OnEmpty(Refill refill) {
  refill_ = std::move(refill);
}

// Installs a refill that adds up to 64 items per call, so at most one batch of item parts is
// queued at a time.
void PieceText::Batched(size_t count, std::function<void(PieceText&, size_t)> item,
                        std::function<void(PieceText&)> after) {
  constexpr size_t kBatch = 64;
  OnEmpty([i = size_t{0}, count, item = std::move(item),
           after = std::move(after)](PieceText& t) mutable {
    // The counter `i` lives in the mutable lambda and carries over between calls. With count 150
    // the calls add items 0-63, 64-127, then 128-149 followed by `after`.
    for (const size_t end = std::min(count, i + kBatch); i < end; ++i) item(t, i);
    // True keeps this refill; false after `after` drops it, unless `after` installed a new one.
    if (i < count) return true;
    if (after) after(t);
    return false;
  });
}

// Appends until the source bytes consumed reach `max_source` or the text ends, and returns whether
// anything was appended.
bool PieceText::Next(size_t max_source, std::string* out) {
  size_t used = 0;
  bool any = false;
  while (used < max_source) {
    if (parts_.empty()) {
      // The queue is empty and no refill is pending: the text has ended.
      if (!refill_) break;
      // The refill may chain another one in its place.
      Refill refill = std::move(refill_);
      refill_ = nullptr;
      // The refill is moved out before the call so it can install a successor through OnEmpty. A
      // successor wins over keeping this one; with neither, refill_ stays null and the next pass
      // ends the loop.
      if (refill(*this) && !refill_) refill_ = std::move(refill);
      continue;
    }
    Part& p = parts_.front();
    if (p.kind == Kind::kLiteral) {
      // A literal is appended whole even past the bound; its length still counts as source, so the
      // bound stops the loop afterwards.
      out->append(p.literal);
      used += p.literal.size();
      any = true;
      parts_.pop_front();
      continue;
    }
    // An escaped part is cut to the budget left, then the cut is moved off the middle of a UTF-8
    // sequence.
    size_t take = std::min(p.text.size(), max_source - used);
    if (take < p.text.size()) {
      // Never between the bytes of one UTF-8 sequence, which would turn a
      // valid character into replacement characters: back to its first byte.
      size_t cut = take;
      // Steps back at most three continuation bytes toward a lead byte. With `a` then a three-byte
      // sequence and a budget of 2, take is 2 and byte 2 is a continuation, so the cut moves to 1
      // and only `a` is taken.
      for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(p.text[cut]) & 0xC0) == 0x80;
           ++k)
        --cut;
      // With no lead byte within three steps, these bytes cannot belong to one valid sequence, so
      // the cut stays where the budget ends; each byte becomes a replacement either way.
      if ((static_cast<unsigned char>(p.text[cut]) & 0xC0) != 0x80) take = cut;
      // If something was already taken in this call, the call ends and the sequence waits for the
      // next one; otherwise the whole sequence is taken, so even a budget of 1 moves through a
      // three-byte sequence.
      if (take == 0) {
        if (any) break;
        // A piece smaller than the sequence at its start: the whole sequence.
        take = 1;
        while (take < p.text.size() && take < 4 &&
               (static_cast<unsigned char>(p.text[take]) & 0xC0) == 0x80)
          ++take;
      }
    }
    const std::string_view now = p.text.substr(0, take);
    if (p.kind == Kind::kJson) {
      // Only the taken prefix is escaped; because it ends on a sequence boundary, this gives the
      // same bytes as escaping the part whole.
      AppendJsonEscaped(now, out);
    } else {
      AppendHtmlEscaped(now, out);
    }
    p.text.remove_prefix(take);
    used += take;
    any = true;
    if (p.text.empty()) parts_.pop_front();
  }
  return any;
}

// With SIZE_MAX as the bound the budget is never reached, so one call drains everything; the loop
// ends on the call that finds nothing.
std::string PieceText::All() {
  std::string out;
  while (Next(SIZE_MAX, &out)) {
  }
  return out;
}

// The fixed members are literals around escaped views, then the merged "fields" object comes in
// batches; with `full`, the final callback chains a second batched run for "field_list" and then
// "raw_body".
void AppendReportJson(const StoredReport& r, bool full, PieceText* t) {
  t->Literal("{\"id\":" + std::to_string(r.id) + ",\"plugin\":\"");
  t->Json(r.plugin);
  t->Literal("\",\"test_id\":" + std::to_string(r.test_id) + ",\"received_at\":\"");
  t->Json(r.received_at);
  t->Literal("\",\"peer\":\"");
  t->Json(r.peer);
  t->Literal("\",\"fields\":{");
  // One member per name, in order of first appearance, with its last
  // non-empty value.
  std::map<std::string_view, size_t> index;
  // Shared so that the stored item lambda keeps the merged list alive after this call returns; it
  // holds pointers into r.fields, so r must outlive the text.
  auto merged = std::make_shared<std::vector<std::pair<const std::string*, const std::string*>>>();
  for (const auto& [name, value] : r.fields) {
    const auto it = index.find(name);
    if (it == index.end()) {
      // The first occurrence fixes the member's position, and later non-empty values replace only
      // its value pointer: a=1, b=2, a="", a=3 give "a":"3","b":"2".
      index.emplace(name, merged->size());
      merged->emplace_back(&name, &value);
    } else if (!value.empty()) {
      (*merged)[it->second].second = &value;
    }
  }
  // Writes one name/value pair; only the pair at index 0 has no leading comma, which is why items
  // need their index.
  const auto pair = [](PieceText& text, size_t i, const std::string& name, const std::string& value,
                       const char* open, const char* mid, const char* close) {
    text.Literal(std::string(i == 0 ? "" : ",") + open);
    text.Json(name);
    text.Literal(mid);
    text.Json(value);
    text.Literal(close);
  };
  // The text is read after this returns: the report is reached through a
  // pointer, never a reference to this call's parameter.
  const StoredReport* report = &r;
  // Runs from the "fields" batch's `after`: it closes that object and starts a second Batched over
  // the raw pairs in order, each a two-element array, ending with raw_body and the report's
  // closing brace.
  auto list = [report, pair](PieceText& text) {
    text.Literal("},\"field_list\":[");
    text.Batched(
        report->fields.size(),
        [report, pair](PieceText& tt, size_t i) {
          const Field& f = report->fields[i];
          pair(tt, i, f.first, f.second, "[\"", "\",\"", "\"]");
        },
        [report](PieceText& tt) {
          tt.Literal("],\"raw_body\":\"");
          tt.Json(report->raw_body);
          tt.Literal("\"}");
        });
  };
  t->Batched(
      merged->size(),
      [merged, pair](PieceText& text, size_t i) {
        pair(text, i, *(*merged)[i].first, *(*merged)[i].second, "\"", "\":\"", "\"");
      },
      [full, list](PieceText& text) {
        // The summary form closes both the fields object and the report object here.
        if (full) return list(text);
        text.Literal("}}");
      });
}

std::string ReportJson(const StoredReport& r, bool full) {
  PieceText t;
  AppendReportJson(r, full, &t);
  return t.All();
}

std::string ReportListHtmlHead(int64_t total, int64_t listed) {
  std::string head = PageHead("Test reports") + "<h1>Test reports</h1>\n<p>" +
                     std::to_string(total) + " stored; the newest " + std::to_string(listed) +
                     " are listed. As JSON: <a href=\"/api/reports\">/api/reports</a>.</p>\n";
  // When nothing is listed no table is opened, and ReportListHtmlTail, given the same `listed`,
  // adds no closing tag.
  if (listed == 0) return head + "<p>No reports yet.</p>\n";
  return head +
         "<table><tr><th>Report</th><th>Kind</th><th>Group</th><th>Received (UTC)</th>"
         "<th>From</th><th>Download</th><th>Upload</th></tr>\n";
}

void AppendReportRowHtml(const StoredReport& r, PieceText* t) {
  // The id is decimal digits, so it goes into the link and the cell unescaped, while every string
  // from the report is queued as an escaped view.
  const std::string id = std::to_string(r.id);
  // Shows the first name's value if that name is present at all, else the second's, else leaves
  // the cell empty; FieldValue chooses among repeats.
  auto value = [&](std::string_view a, std::string_view b) {
    const std::string* v = FieldValue(r, a);
    if (!v) v = FieldValue(r, b);
    if (v) t->Html(*v);
  };
  t->Literal("<tr><td><a href=\"/reports/" + id + "\">" + id + "</a></td><td>");
  t->Html(r.plugin);
  t->Literal("</td><td>" + std::to_string(r.test_id) + "</td><td>");
  t->Html(r.received_at);
  t->Literal("</td><td>");
  t->Html(r.peer);
  t->Literal("</td><td>");
  value("act.dspeed", "speed.dspeed");
  t->Literal("</td><td>");
  value("act.uspeed", "speed.uspeed");
  t->Literal("</td></tr>\n");
}

std::string ReportListHtmlTail(int64_t listed) {
  return (listed == 0 ? std::string() : std::string("</table>\n")) + PageTail();
}

std::string ReportListHtml(const std::vector<StoredReport>& reports, int64_t total) {
  const auto listed = static_cast<int64_t>(reports.size());
  PieceText t;
  // Head, rows and tail go into one PieceText that is drained at once.
  t.Literal(ReportListHtmlHead(total, listed));
  for (const StoredReport& r : reports) AppendReportRowHtml(r, &t);
  t.Literal(ReportListHtmlTail(listed));
  return t.All();
}

// The page's top and summary table are literals; the field rows come in batches, so a report of
// many fields never queues all its rows at once.
void AppendReportHtml(const StoredReport& r, PieceText* t, std::string_view tester_key) {
  const std::string id = std::to_string(r.id);
  // An empty key means the operator's page: the listing link and the From row appear only then.
  const bool tester = !tester_key.empty();
  // The key is hexadecimal: nothing in it needs escaping.
  t->Literal(PageHead("Report " + id) + "<p>" +
             (tester ? std::string() : std::string("<a href=\"/reports\">All reports</a> · ")) +
             "<a href=\"/api/reports/" + id +
             (tester ? "?key=" + std::string(tester_key) : std::string()) +
             "\">JSON</a></p>\n<h1>Report " + id +
             "</h1>\n<table>"
             "<tr><th>Kind</th><td>");
  t->Html(r.plugin);
  t->Literal("</td></tr><tr><th>Group</th><td>" + std::to_string(r.test_id) +
             "</td></tr><tr><th>Received (UTC)</th><td>");
  t->Html(r.received_at);
  // Without this row, the next literal closes the Received cell instead.
  if (!tester) {
    t->Literal("</td></tr><tr><th>From</th><td>");
    t->Html(r.peer);
  }
  t->Literal("</td></tr></table>\n<h2>Fields</h2>\n<table><tr><th>Name</th><th>Value</th></tr>\n");
  const StoredReport* report = &r;  // read after this returns
  t->Batched(
      r.fields.size(),
      [report](PieceText& text, size_t i) {
        text.Literal("<tr><td>");
        text.Html(report->fields[i].first);
        text.Literal("</td><td class=\"v\">");
        text.Html(report->fields[i].second);
        text.Literal("</td></tr>\n");
      },
      [](PieceText& text) { text.Literal("</table>\n" + PageTail()); });
}

std::string ReportHtml(const StoredReport& r, std::string_view tester_key) {
  PieceText t;
  AppendReportHtml(r, &t, tester_key);
  return t.All();
}

namespace {

bool HasDottedQuad(std::string_view v) {
  // Four runs of 1-3 digits joined by dots, not inside a longer run.
  for (size_t i = 0; i < v.size(); ++i) {
    // A start right after a digit or a dot is skipped, so a run is never matched from its middle:
    // "1234.1.1.1" is tried only from its first digit.
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(v[i - 1])) || v[i - 1] == '.')) continue;
    size_t at = i;
    int parts = 0;
    while (parts < 4) {
      size_t digits = 0;
      // Up to four digits are read so that a fourth marks the run as too long; in "1234.1.1.1" the
      // first run stops at four digits and that start fails.
      while (at < v.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(v[at]))) {
        ++at;
        ++digits;
      }
      if (digits == 0 || digits > 3) break;
      ++parts;
      // Nothing after the fourth run is checked, so trailing text such as ":5060" does not matter.
      if (parts == 4 || at >= v.size() || v[at] != '.') break;
      ++at;
    }
    if (parts == 4) return true;
  }
  return false;
}

}  // namespace

bool PrivateField(std::string_view name, std::string_view value) {
  // These two names are private whatever they hold; any other field is private only if its value
  // contains a dotted quad.
  if (name == "ip" || name == "detail.console") return true;
  // Values arrive form-decoded, so an address shows as it is.
  return HasDottedQuad(value);
}

// Works on a copy taken by value and returns it without the sender's address, the raw body and the
// private fields; the remaining fields keep their order.
StoredReport TesterView(StoredReport report) {
  report.peer.clear();
  report.raw_body.clear();
  std::erase_if(report.fields, [](const Field& f) { return PrivateField(f.first, f.second); });
  return report;
}

std::string NotFoundHtml(std::string_view message) {
  // The message is escaped, so any text may be passed.
  return Page("Not found", "<h1>Not found</h1>\n<p>" + HtmlEscape(message) + "</p>\n");
}

}  // namespace ombrel::testserver
