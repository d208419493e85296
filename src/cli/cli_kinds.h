#pragma once

// The seven kinds as the command line offers them. Each option stands for one
// or more of the page's keys, with the page's own bounds, so a run from the
// shell asks the measurement exactly what a page could ask and nothing else.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ombrel::cli {

// One word of a choice option and the page keys it stands for
// ("dodownload=yes&doupload=no").
struct Choice {
  std::string_view word;
  std::string_view query;
};

struct OptionSpec {
  enum class Type { kNumber, kChoice, kText };
  Type type = Type::kNumber;
  std::string_view name;  // without the leading "--"
  // Number and text options: the page key(s) the value goes to, "," between
  // keys that all take it.
  std::string_view page_key;
  // Page keys that come with the option whenever it is given.
  std::string_view extra;
  std::string_view unit;  // "ms", "bytes", ...; "" for none
  std::string_view default_text;
  // Numbers: inclusive bounds. Texts: at most max characters of `charset`.
  int64_t min = 0;
  int64_t max = 0;
  std::vector<Choice> choices;
  std::string_view charset;
  // Texts that name a host must be one (a page's such key is refused otherwise).
  bool host_name = false;
  std::string_view help;
};

// A figure of a result message: its page key, the name it has in the JSON
// document (with its unit) and in the summary, and the factor from the
// page's unit to the document's.
struct FigureSpec {
  std::string_view page_key;
  std::string_view json_name;
  std::string_view label;
  std::string_view unit;
  double scale = 1.0;
};

struct KindSpec {
  std::string_view name;       // the command line's KIND
  std::string_view test_type;  // the page's "testtype"
  std::string_view summary;
  bool server_required = true;
  std::vector<OptionSpec> options;
  std::vector<FigureSpec> figures;
};

std::span<const KindSpec> Kinds();
const KindSpec* FindKind(std::string_view name);

}  // namespace ombrel::cli
