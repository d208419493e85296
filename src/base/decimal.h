#pragma once

// The one decimal number reader of the agent, the engine and the reference test
// server.
//
// Overflow: a number is never wrapped. It is saturated to the caller's range
// [min, max], and the scan says that it was (`clamped`), so a caller for whom
// an out-of-range number is an error (a port, a length) refuses it by checking
// that flag rather than by a second parser.
//
// Leading and trailing text: ScanDecimal reads an optional run of blanks (only
// when the syntax allows them), an optional sign (only when allowed) and the
// longest run of ASCII digits after it, and reports where it stopped; what
// follows is the caller's business. LeadingDecimal is the C rule built on it
// (text after the digits is ignored, no digits read as 0); ExactDecimal wants
// the whole text to be the number and nothing else.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel::base {

struct DecimalSyntax {
  enum class Blanks : uint8_t {
    kNone,      // the digits (or the sign) come first
    kSpaceTab,  // ' ' and '\t', as between an HTTP header's colon and value
    kC,         // the C white space: ' ' and '\t' to '\r'
  };
  enum class Sign : uint8_t {
    kNone,      // digits only
    kPlusOnly,  // an optional '+'; "-5" has no digits
    kBoth,      // '+' or '-'
  };
  Blanks blanks = Blanks::kNone;
  Sign sign = Sign::kBoth;
};

// The C rule: blanks, either sign, digits.
inline constexpr DecimalSyntax kCDecimal{DecimalSyntax::Blanks::kC, DecimalSyntax::Sign::kBoth};
// Bare digits.
inline constexpr DecimalSyntax kDigitsOnly{DecimalSyntax::Blanks::kNone,
                                           DecimalSyntax::Sign::kNone};

struct DecimalScan {
  int64_t value = 0;     // the number, saturated into [min, max]; 0 without digits
  size_t end = 0;        // offset just past the last digit read (0 without digits)
  bool digits = false;   // at least one digit was read
  bool clamped = false;  // the number as written lay outside [min, max]
};

// Requires min <= max; the range need not hold 0 (no digits still gives 0).
DecimalScan ScanDecimal(std::string_view text, int64_t min, int64_t max, DecimalSyntax syntax = {});

// The C rule (atoi/strtol without the overflow): 0 without digits.
int64_t LeadingDecimal(std::string_view text, int64_t min, int64_t max);

// The whole text as [sign]digits in `syntax` (no blanks after); nullopt when
// anything else is there or there are no digits. Saturates like the rest.
std::optional<int64_t> ExactDecimal(std::string_view text, int64_t min, int64_t max,
                                    DecimalSyntax syntax = kDigitsOnly);

}  // namespace ombrel::base
