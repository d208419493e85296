#pragma once

// The body of a posted test report: a query string whose fields the store keeps
// one by one, beside the raw text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/form_codec.h"

namespace ombrel::testserver {

// A report with more fields than this is refused as a whole rather than kept in
// part; the agent's largest reports hold a few hundred.
inline constexpr size_t kMaxReportFields = 20000;

struct ReportBody {
  std::string plugin;              // "plugin=" value, "" when absent
  std::optional<int64_t> test_id;  // "testid=" when it is a positive number
  std::vector<Field> fields;       // every field, decoded, in body order
};

// nullopt when the body cannot be taken (too many fields, or not text).
std::optional<ReportBody> ParseReportBody(std::string_view body);

}  // namespace ombrel::testserver
