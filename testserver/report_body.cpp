#include "testserver/report_body.h"

#include "base/decimal.h"

namespace ombrel::testserver {
namespace {

std::optional<int64_t> PositiveNumber(std::string_view text) {
  // As many characters as ever, leading zeros included: a longer id is none.
  if (text.size() > 18) return std::nullopt;
  const auto v = base::ExactDecimal(text, 0, INT64_MAX);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ReportBody> ParseReportBody(std::string_view body) {
  // A NUL can never come from the agent's writer and would be cut by text
  // handling further on, so such a body is refused whole.
  if (body.find('\0') != std::string_view::npos) return std::nullopt;
  auto fields = ParseQuery(body, kMaxReportFields);
  if (!fields) return std::nullopt;
  ReportBody out;
  for (const Field& f : *fields) {
    if (f.first == "plugin" && out.plugin.empty()) out.plugin = f.second;
    if (f.first == "testid" && !out.test_id) out.test_id = PositiveNumber(f.second);
  }
  out.fields = std::move(*fields);
  return out;
}

}  // namespace ombrel::testserver
