/*
 * Turns the agent's page messages for one test into an Outcome and renders that Outcome for the
 * caller. OutcomeReader::Add sorts each message by its code. Progress sets the percent and detail,
 * a completion appends its key=value fields as one result, report-id messages collect the positive
 * ids, and error, failed or notice messages mark failure and keep the first text. Finish fails a
 * run that gave neither a result nor an error. ExitStatus, JsonDocument, HumanSummary and
 * ProgressLine then read the Outcome, picking figures from each result by the KindSpec's
 * FigureSpec keys and scaling them.
 */
#include "cli/cli_outcome.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/decimal.h"
#include "engine/core/handle.h"
#include "platform/clock.h"
#include "protocol/page_protocol.h"
#include "session/measurement.h"

namespace ombrel::cli {
namespace {

namespace page = protocol::page;

// Splits "a=1&b=2" at each '&' and then at the part's first '='. Parts with no '=' or an empty key
// are dropped, such as the leading "100" of a completion or "=x". Empty values stay, so "bp="
// gives ("bp",""). Duplicates keep their order, and nothing is unescaped. For example,
// "100&dir=d&bw=9000" gives (dir,d) and (bw,9000).
std::vector<std::pair<std::string, std::string>> Fields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view part = text.substr(start, amp - start);
    if (const size_t eq = part.find('='); eq != std::string_view::npos && eq > 0) {
      out.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
    }
    // Skipping past the '&' ends the loop at the text's end, so a trailing '&' adds no empty part.
    start = amp + 1;
  }
  return out;
}

std::string PayloadOf(std::string_view message) {
  // Callers must pass at least kHeaderLength bytes, because std::string_view::substr throws
  // std::out_of_range when its start is past the end.
  return std::string(message.substr(page::kHeaderLength));
}

// The text of an error message the session would send for `code`.
std::string ErrorText(int code) {
  // Add compares an error's payload with this text to recognise unreachable and DNS failures, so
  // the match holds only while the payloads are exactly what the session builds.
  return PayloadOf(session::CQLNTest::BuildErrorMessage(code));
}

// A figure as a number, or nothing for "error" and other words.
std::optional<double> Figure(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // std::strtod also accepts leading whitespace, "inf", "nan" and hexadecimal forms, so those
  // count as figures too.
  const double v = std::strtod(text.c_str(), &end);
  // Only a text that strtod consumes to its end is a number: "98.5" gives 98.5, while "12x" and
  // "error" give nothing.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Returns a pointer to the first matching value, which stays valid only while `fields` is
// unchanged and alive, or nullptr when the key is absent.
const std::string* Find(const std::vector<std::pair<std::string, std::string>>& fields,
                        std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

// An empty name, returned for a null pointer or an unknown letter, makes JsonDocument write null
// and the summary and progress line skip the direction.
std::string DirectionName(const std::string* letter) {
  if (letter == nullptr) return "";
  // Transfers say d/u (speed) or down/up (capacity); a trace says which way
  // it ran relative to the test server.
  if (*letter == "d" || *letter == "down") return "download";
  if (*letter == "u" || *letter == "up") return "upload";
  if (*letter == "to") return "to_server";
  if (*letter == "from") return "from_server";
  return "";
}

// A trace's hops, one a line: "hop,address,...,name,...;" each.
std::string HopLines(const std::string& hopdata) {
  // Each ';' record is split on its own commas. A record with fewer than two fields, such as an
  // empty one between ";;", adds no line. For example, "1,A,x,x,x,x,x,N;" gives "    hop 1: A
  // (N)".
  std::string t;
  size_t start = 0;
  while (start < hopdata.size()) {
    size_t end = hopdata.find(';', start);
    if (end == std::string::npos) end = hopdata.size();
    std::vector<std::string> parts;
    size_t p = start;
    // Using `<=` still pushes the last field of a record, even an empty one after a trailing
    // comma.
    while (p <= end) {
      // find returns npos when no comma is left, and std::min clamps it to the record's end so a
      // field never runs into the next record.
      size_t comma = std::min(hopdata.find(',', p), end);
      parts.push_back(hopdata.substr(p, comma - p));
      p = comma + 1;
    }
    if (parts.size() >= 2) {
      t += "    hop " + parts[0] + ": " + parts[1];
      if (parts.size() > 7 && !parts[7].empty() && parts[7] != "-") t += " (" + parts[7] + ")";
      t += "\n";
    }
    start = end + 1;
  }
  return t;
}

// Whole figures as integers, so that a script comparing counts reads 3, not 3.0.
nlohmann::json Number(double v) {
  // 12345.0 becomes the integer 12345 and 98.5 stays a double. Values at or beyond ±9e15 stay
  // doubles, within the range where a double holds whole numbers exactly.
  if (v == static_cast<double>(static_cast<int64_t>(v)) && v > -9.0e15 && v < 9.0e15) {
    return static_cast<int64_t>(v);
  }
  return v;
}

std::string FormatNumber(double v) {
  char buffer[64];
  // %.10g keeps up to ten significant digits and drops trailing zeros, so 93.4 prints as "93.4"
  // and 2.0 as "2"; very large or small values switch to exponent form.
  std::snprintf(buffer, sizeof buffer, "%.10g", v);
  return buffer;
}

}  // namespace

void OutcomeReader::Add(std::string_view message) {
  // Lines that are too short or lack the agent prefix, such as the "Speed test created" line, are
  // ignored.
  if (message.size() < page::kHeaderLength || !message.starts_with(page::kAgentPrefix)) return;
  // The class comes from the two characters at offset 2 and the code from the four at offset 8.
  // Only a completion also checks the class.
  const int message_class = static_cast<int>(base::LeadingDecimal(message.substr(2, 2), 0, 99));
  const int code = static_cast<int>(base::LeadingDecimal(message.substr(8, 4), 0, 9999));
  const std::string payload = PayloadOf(message);
  if (code == page::msg::kProgress.code) {
    // Up to three leading digits are the percent. For "045&cbw=93400&d=d", the percent is 45 and
    // the detail is "&cbw=93400&d=d", which Fields later parses, dropping the empty leading part.
    size_t digits = 0;
    while (digits < payload.size() && digits < 3 && payload[digits] >= '0' &&
           payload[digits] <= '9') {
      ++digits;
    }
    outcome_.percent = static_cast<int>(base::LeadingDecimal(payload.substr(0, digits), 0, 100));
    outcome_.progress_detail = payload.substr(digits);
  } else if (code == page::msg::kComplete.code &&
             message_class == page::msg::kComplete.message_class) {
    // completed_ is set only here. Several completions, for example one per direction, each add a
    // result.
    completed_ = true;
    outcome_.results.push_back(Fields(payload));
  } else if (code == page::msg::kReportIds.code) {
    for (const auto& [k, v] : Fields(payload)) {
      // Only "repid" keys count. An id must parse exactly and be above zero, so "-1" is dropped.
      // Every accepted id is kept in order, and the last one becomes report_id.
      if (k != "repid") continue;
      const auto id = base::ExactDecimal(v, INT64_MIN, INT64_MAX);
      if (id && *id > 0) outcome_.report_ids.push_back(*id);
    }
  } else if (code == page::msg::kError.code || code == page::msg::kFailed.code ||
             code == page::msg::kNotice.code) {
    // The first error is the cause; what follows it is its consequence.
    if (!outcome_.failed) outcome_.error = payload;
    // Once set, `failed` stays set, so a later completion still leaves the run failed.
    outcome_.failed = true;
    // Either text makes ExitStatus return kExitUsage instead of kExitFailed.
    if (payload == ErrorText(engine::kErrServerUnreachable) ||
        payload == ErrorText(engine::kErrDnsFailed)) {
      outcome_.unreachable = true;
    }
  }
}

Outcome OutcomeReader::Finish() {
  // A run that completed and also reported an error stays failed with that error. Finish returns a
  // copy, so the reader keeps its own state.
  if (!completed_ && !outcome_.failed) {
    outcome_.failed = true;
    outcome_.error = "The test ended without a result.";
  }
  return outcome_;
}

int ExitStatus(const Outcome& outcome) {
  // Unreachable is checked first: such a run is also failed but exits with kExitUsage (2).
  // Otherwise failed gives 1 and complete gives 0.
  if (outcome.unreachable) return kExitUsage;
  return outcome.failed ? kExitFailed : kExitComplete;
}

std::string UtcStamp(int64_t unix_ms) {
  std::tm tm{};
  // Seconds and milliseconds are split: 1500 gives "1970-01-01T00:00:01.500Z".
  platform::UtcTime(unix_ms / 1000, &tm);
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unix_ms % 1000));
  return buffer;
}

std::string JsonDocument(const KindSpec& kind, const std::string& server, const Outcome& outcome,
                         const RunTimes& times) {
  using nlohmann::json;
  json doc;
  doc["kind"] = kind.name;
  doc["server"] = server.empty() ? json(nullptr) : json(server);
  doc["state"] = outcome.failed ? "failed" : "complete";
  doc["error"] = outcome.failed ? json(outcome.error) : json(nullptr);
  doc["start_time"] = UtcStamp(times.start_unix_ms);
  doc["end_time"] = UtcStamp(times.end_unix_ms);
  doc["duration_ms"] = times.end_unix_ms - times.start_unix_ms;
  // report_id is the last stored id, or null when there is none; report_ids keeps every id in
  // order.
  doc["report_id"] = outcome.report_ids.empty() ? json(nullptr) : json(outcome.report_ids.back());
  doc["report_ids"] = outcome.report_ids;
  json results = json::array();
  for (const auto& fields : outcome.results) {
    json r;
    const std::string direction = DirectionName(Find(fields, "dir"));
    r["direction"] = direction.empty() ? json(nullptr) : json(direction);
    json figures = json::object();
    for (const FigureSpec& f : kind.figures) {
      const std::string* text = Find(fields, f.page_key);
      // A figure whose key is absent is left out of "figures". A key whose text is not a number,
      // such as lrtt=error, is written as null.
      if (text == nullptr) continue;
      const auto v = Figure(*text);
      figures[std::string(f.json_name)] = v ? Number(*v * f.scale) : json(nullptr);
    }
    r["figures"] = figures;
    json raw = json::object();
    // Page texts are not always UTF-8; the document must be.
    for (const auto& [k, v] : fields) raw[k] = v;
    r["fields"] = raw;
    results.push_back(r);
  }
  doc["results"] = results;
  // The document is indented by two. ensure_ascii is false, and the replace handler turns invalid
  // UTF-8 into U+FFFD instead of throwing. A newline ends the output.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string HumanSummary(const KindSpec& kind, const std::string& server, const Outcome& outcome) {
  std::string t = std::string(kind.name) + " test" + (server.empty() ? "" : " against " + server) +
                  ": " + (outcome.failed ? "failed" : "complete") + "\n";
  if (outcome.failed) t += "  " + outcome.error + "\n";
  for (const auto& fields : outcome.results) {
    const std::string direction = DirectionName(Find(fields, "dir"));
    if (!direction.empty()) t += "  " + direction + ":\n";
    for (const FigureSpec& f : kind.figures) {
      const std::string* text = Find(fields, f.page_key);
      if (text == nullptr) continue;
      const auto v = Figure(*text);
      // Unlike the JSON document, which writes null, the summary leaves out a figure whose text is
      // not a number.
      if (!v) continue;
      t += "    " + std::string(f.label) + ": " + FormatNumber(*v * f.scale) +
           (f.unit.empty() ? "" : " " + std::string(f.unit)) + "\n";
    }
    if (const std::string* hops = Find(fields, "hopdata")) t += HopLines(*hops);
    // A firewall test's verdicts, port by port ("80:TCP;53:UDP").
    for (const auto& [key, label] : {std::pair{"op", "open"}, std::pair{"bp", "blocked"}}) {
      const std::string* ports = Find(fields, key);
      // An empty list, such as "bp=", prints nothing.
      if (ports != nullptr && !ports->empty())
        t += "    " + std::string(label) + ": " + *ports + "\n";
    }
  }
  if (!outcome.report_ids.empty()) {
    // Only the last report id is shown.
    t += "  report id: " + std::to_string(outcome.report_ids.back()) + "\n";
  }
  return t;
}

std::string ProgressLine(const Outcome& outcome, int width) {
  // Integer division: a percent of 45 with width 10 fills 4 cells. Both repeat counts stay
  // non-negative only while percent is within 0..100 and width is at least 0.
  const int filled = outcome.percent * width / 100;
  std::string line = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
  char pct[8];
  // "%3d%%" pads to three digits, so 45 prints as " 45%". "100%" plus its terminator fits in the 8
  // bytes.
  std::snprintf(pct, sizeof pct, "%3d%%", outcome.percent);
  line += pct;
  const auto fields = Fields(outcome.progress_detail);
  if (const std::string* rate = Find(fields, "cbw")) {
    // cbw is read as kbit/s and divided by 1000, so 93400 shows as "93.4 Mbit/s". A negative or
    // non-numeric rate is left out.
    if (const auto kbps = Figure(*rate); kbps && *kbps >= 0) {
      char figure[48];
      std::snprintf(figure, sizeof figure, "  %.1f Mbit/s", *kbps / 1000.0);
      line += figure;
    }
  }
  // Progress names its direction with the key "d", whereas results use "dir".
  const std::string direction = DirectionName(Find(fields, "d"));
  if (!direction.empty()) line += " " + direction;
  // The open and blocked counts are appended as given, even when empty.
  if (const std::string* open = Find(fields, "po")) line += "  open " + *open;
  if (const std::string* blocked = Find(fields, "pb")) line += "  blocked " + *blocked;
  return line;
}

}  // namespace ombrel::cli
