#include "base/decimal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

namespace ombrel::base {
namespace {

using Blanks = DecimalSyntax::Blanks;
using Sign = DecimalSyntax::Sign;

struct ScanCase {
  std::string text;
  int64_t min;
  int64_t max;
  DecimalSyntax syntax;
  int64_t value;
  size_t end;
  bool digits;
  bool clamped;
};

TEST(ScanDecimal, SaturatesToTheRangeAndSaysWhereItStopped) {
  constexpr DecimalSyntax kSpaceTabPlus{Blanks::kSpaceTab, Sign::kPlusOnly};
  const ScanCase cases[] = {
      {"", 0, 100, {}, 0, 0, false, false},
      {"abc", 0, 100, {}, 0, 0, false, false},
      {"-", INT_MIN, INT_MAX, {}, 0, 0, false, false},
      {"42", 0, 100, {}, 42, 2, true, false},
      {"42abc", 0, 100, {}, 42, 2, true, false},
      {"007", 0, 100, {}, 7, 3, true, false},
      {"100", 0, 100, {}, 100, 3, true, false},
      {"101", 0, 100, {}, 100, 3, true, true},
      {"-1", 0, 100, {}, 0, 2, true, true},
      {"-0", 0, 100, {}, 0, 2, true, false},
      {"+5", 0, 100, kDigitsOnly, 0, 0, false, false},
      {"-5", 0, 100, kSpaceTabPlus, 0, 0, false, false},
      {" \t+5", 0, 100, kSpaceTabPlus, 5, 4, true, false},
      {"\n5", 0, 100, kSpaceTabPlus, 0, 0, false, false},
      {"\n\v\f\r 5", 0, 100, kCDecimal, 5, 6, true, false},
      {" 5", 0, 100, kDigitsOnly, 0, 0, false, false},
      {"2147483647", INT_MIN, INT_MAX, {}, INT_MAX, 10, true, false},
      {"2147483648", INT_MIN, INT_MAX, {}, INT_MAX, 10, true, true},
      {"-2147483648", INT_MIN, INT_MAX, {}, INT_MIN, 11, true, false},
      {"-2147483649", INT_MIN, INT_MAX, {}, INT_MIN, 11, true, true},
      {"9223372036854775807", INT64_MIN, INT64_MAX, {}, INT64_MAX, 19, true, false},
      {"9223372036854775808", INT64_MIN, INT64_MAX, {}, INT64_MAX, 19, true, true},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, {}, INT64_MIN, 20, true, false},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, {}, INT64_MIN, 20, true, true},
      // Far past 64 bits: no wrap-around back into the range.
      {"18446744073709551616", INT64_MIN, INT64_MAX, {}, INT64_MAX, 20, true, true},
      {"184467440737095516160000000000x", 0, 65535, {}, 65535, 30, true, true},
      {"-99999999999999999999999", INT64_MIN, INT64_MAX, {}, INT64_MIN, 24, true, true},
      // A range that does not hold 0.
      {"5", 10, 20, {}, 10, 1, true, true},
      {"-5", -20, -10, {}, -10, 2, true, true},
      {"15", 10, 20, {}, 15, 2, true, false},
      {"x", 10, 20, {}, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    const DecimalScan scan = ScanDecimal(c.text, c.min, c.max, c.syntax);
    EXPECT_EQ(scan.value, c.value);
    EXPECT_EQ(scan.end, c.end);
    EXPECT_EQ(scan.digits, c.digits);
    EXPECT_EQ(scan.clamped, c.clamped);
  }
}

TEST(LeadingDecimal, IsTheCRuleWithoutOverflow) {
  const struct {
    std::string text;
    int64_t value;
  } cases[] = {
      {"", 0},
      {"x1", 0},
      {"  -17 apples", -17},
      {"\t+8>", 8},
      {"12345678901", INT_MAX},
      {"-12345678901", INT_MIN},
      {"- 5", 0},
      {"+-5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(LeadingDecimal(c.text, INT_MIN, INT_MAX), c.value);
  }
}

TEST(ExactDecimal, WantsTheWholeTextToBeTheNumber) {
  const struct {
    std::string text;
    DecimalSyntax syntax;
    std::optional<int64_t> value;
  } cases[] = {
      {"", kDigitsOnly, std::nullopt},
      {"12", kDigitsOnly, 12},
      {"12 ", kDigitsOnly, std::nullopt},
      {" 12", kDigitsOnly, std::nullopt},
      {"1x", kDigitsOnly, std::nullopt},
      {"-12", kDigitsOnly, std::nullopt},
      {"-12", {}, -12},
      {"99999", kDigitsOnly, 1000},  // saturates, like every reader here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(ExactDecimal(c.text, -1000, 1000, c.syntax), c.value);
  }
}

}  // namespace
}  // namespace ombrel::base
