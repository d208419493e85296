#include "testserver/web_text.h"

#include <cstdio>
#include <map>

namespace ombrel::testserver {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t Utf8Length(std::string_view s, size_t i) {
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
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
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

std::string Page(std::string_view title, std::string_view body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         HtmlEscape(title) + "</title>" + kStyle + "</head><body>\n" + std::string(body) +
         "</body></html>\n";
}

const std::string* FieldValue(const StoredReport& r, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : r.fields)
    if (n == name && (!found || !v.empty())) found = &v;
  return found;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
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
  out += "\"";
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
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
        i += n - 1;
      }
      continue;
    }
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) {
      out += kReplacement;
      continue;
    }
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
  return out;
}

std::string ReportJson(const StoredReport& r, bool full) {
  std::string out = "{\"id\":" + std::to_string(r.id) + ",\"plugin\":" + JsonString(r.plugin) +
                    ",\"test_id\":" + std::to_string(r.test_id) +
                    ",\"received_at\":" + JsonString(r.received_at) +
                    ",\"peer\":" + JsonString(r.peer) + ",\"fields\":{";
  // One member per name; order of first appearance.
  std::map<std::string, size_t> index;
  std::vector<std::pair<std::string, std::string>> merged;
  for (const auto& [name, value] : r.fields) {
    const auto it = index.find(name);
    if (it == index.end()) {
      index.emplace(name, merged.size());
      merged.emplace_back(name, value);
    } else if (!value.empty()) {
      merged[it->second].second = value;
    }
  }
  bool first = true;
  for (const auto& [name, value] : merged) {
    if (!first) out += ",";
    first = false;
    out += JsonString(name) + ":" + JsonString(value);
  }
  out += "}";
  if (full) {
    out += ",\"field_list\":[";
    first = true;
    for (const auto& [name, value] : r.fields) {
      if (!first) out += ",";
      first = false;
      out += "[" + JsonString(name) + "," + JsonString(value) + "]";
    }
    out += "],\"raw_body\":" + JsonString(r.raw_body);
  }
  out += "}";
  return out;
}

std::string ReportListHtml(const std::vector<StoredReport>& reports, int64_t total) {
  std::string body = "<h1>Test reports</h1>\n<p>" + std::to_string(total) + " stored; the newest " +
                     std::to_string(reports.size()) +
                     " are listed. As JSON: <a href=\"/api/reports\">/api/reports</a>.</p>\n";
  if (reports.empty()) return Page("Test reports", body + "<p>No reports yet.</p>\n");
  body +=
      "<table><tr><th>Report</th><th>Kind</th><th>Group</th><th>Received (UTC)</th>"
      "<th>From</th><th>Download</th><th>Upload</th></tr>\n";
  for (const StoredReport& r : reports) {
    const std::string id = std::to_string(r.id);
    auto value = [&](std::string_view a, std::string_view b) {
      const std::string* v = FieldValue(r, a);
      if (!v) v = FieldValue(r, b);
      return v ? HtmlEscape(*v) : std::string();
    };
    body += "<tr><td><a href=\"/reports/" + id + "\">" + id + "</a></td><td>" +
            HtmlEscape(r.plugin) + "</td><td>" + std::to_string(r.test_id) + "</td><td>" +
            HtmlEscape(r.received_at) + "</td><td>" + HtmlEscape(r.peer) + "</td><td>" +
            value("act.dspeed", "speed.dspeed") + "</td><td>" +
            value("act.uspeed", "speed.uspeed") + "</td></tr>\n";
  }
  body += "</table>\n";
  return Page("Test reports", body);
}

std::string ReportHtml(const StoredReport& r) {
  const std::string id = std::to_string(r.id);
  std::string body =
      "<p><a href=\"/reports\">All reports</a> · <a href=\"/api/reports/" + id +
      "\">JSON</a></p>\n<h1>Report " + id +
      "</h1>\n<table>"
      "<tr><th>Kind</th><td>" +
      HtmlEscape(r.plugin) + "</td></tr><tr><th>Group</th><td>" + std::to_string(r.test_id) +
      "</td></tr><tr><th>Received (UTC)</th><td>" + HtmlEscape(r.received_at) +
      "</td></tr><tr><th>From</th><td>" + HtmlEscape(r.peer) +
      "</td></tr></table>\n<h2>Fields</h2>\n<table><tr><th>Name</th><th>Value</th></tr>\n";
  for (const auto& [name, value] : r.fields) {
    body += "<tr><td>" + HtmlEscape(name) + "</td><td class=\"v\">" + HtmlEscape(value) +
            "</td></tr>\n";
  }
  body += "</table>\n";
  return Page("Report " + id, body);
}

std::string NotFoundHtml(std::string_view message) {
  return Page("Not found", "<h1>Not found</h1>\n<p>" + HtmlEscape(message) + "</p>\n");
}

}  // namespace ombrel::testserver
