#include "base/decimal.h"

namespace ombrel::base {

namespace {

bool IsBlank(char c, DecimalSyntax::Blanks blanks) {
  switch (blanks) {
    case DecimalSyntax::Blanks::kNone:
      return false;
    case DecimalSyntax::Blanks::kSpaceTab:
      return c == ' ' || c == '\t';
    case DecimalSyntax::Blanks::kC:
      return c == ' ' || (c >= '\t' && c <= '\r');
  }
  return false;
}

}  // namespace

DecimalScan ScanDecimal(std::string_view text, int64_t min, int64_t max, DecimalSyntax syntax) {
  DecimalScan out;
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i], syntax.blanks)) ++i;
  bool negative = false;
  if (i < text.size()) {
    const char c = text[i];
    if ((c == '+' && syntax.sign != DecimalSyntax::Sign::kNone) ||
        (c == '-' && syntax.sign == DecimalSyntax::Sign::kBoth)) {
      negative = c == '-';
      ++i;
    }
  }
  // Once one more digit could overflow 64 bits the magnitude is beyond every
  // bound; it sticks at the top and is clamped below.
  constexpr uint64_t kLastSafe = (UINT64_MAX - 9) / 10;
  uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    out.digits = true;
    out.end = i + 1;
    magnitude =
        magnitude <= kLastSafe ? magnitude * 10 + static_cast<uint64_t>(text[i] - '0') : UINT64_MAX;
  }
  if (!out.digits) return out;
  // The number as written, saturated to 64 bits first, then to the range.
  int64_t value;
  if (!negative) {
    value =
        magnitude > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(magnitude);
  } else if (magnitude > UINT64_C(1) << 63) {
    value = INT64_MIN;
  } else {
    value = static_cast<int64_t>(0 - magnitude);  // two's complement, also for 2^63
  }
  const bool beyond64 =
      negative ? magnitude > UINT64_C(1) << 63 : magnitude > static_cast<uint64_t>(INT64_MAX);
  out.clamped = beyond64 || value < min || value > max;
  out.value = value < min ? min : value > max ? max : value;
  return out;
}

int64_t LeadingDecimal(std::string_view text, int64_t min, int64_t max) {
  return ScanDecimal(text, min, max, kCDecimal).value;
}

std::optional<int64_t> ExactDecimal(std::string_view text, int64_t min, int64_t max,
                                    DecimalSyntax syntax) {
  const DecimalScan scan = ScanDecimal(text, min, max, syntax);
  if (!scan.digits || scan.end != text.size()) return std::nullopt;
  return scan.value;
}

}  // namespace ombrel::base
