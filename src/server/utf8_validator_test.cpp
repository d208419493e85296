#include "server/utf8_validator.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrel::server {
namespace {

TEST(Utf8Validator, AcceptsUtf8AndNothingElseWhateverTheSplit) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    bool complete;  // ends on a whole character
    // For invalid text: how many bytes it takes to know (the fail-fast point).
    size_t known_at = 0;
  };
  const Case cases[] = {
      {"empty", "", true, true},
      {"ASCII", "hello", true, true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, true},
      {"the edges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       true, true},
      {"just before the surrogates", "\xED\x9F\xBF", true, true},
      {"a character cut short", "a\xE2\x82", true, false},
      {"lone continuation", "a\x80", false, false, 2},
      {"overlong two bytes", "\xC0\xAF", false, false, 1},
      {"overlong C1", "\xC1\xBF", false, false, 1},
      {"overlong three bytes", "\xE0\x9F\xBF", false, false, 2},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, false, 2},
      {"surrogate", "\xED\xA0\x80", false, false, 2},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, false, 2},
      {"F5 lead", "\xF5\x80\x80\x80", false, false, 1},
      {"FF", "ok\xFF", false, false, 3},
      {"lead without its continuation", "\xE2\x82(", false, false, 3},
      // The fail-fast case of a text message: known before its end.
      {"invalid in the middle", "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5\xED\xA0\x80" "edited",
       false, false, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, then in two pieces at every split: the same verdict.
    for (size_t split = 0; split <= c.bytes.size(); ++split) {
      Utf8Validator v;
      const bool ok = v.Feed(c.bytes.substr(0, split)) & v.Feed(c.bytes.substr(split));
      EXPECT_EQ(ok, c.valid) << "split at " << split;
      EXPECT_EQ(v.Complete(), c.valid && c.complete) << "split at " << split;
    }
    if (!c.valid) {
      size_t known = 0;
      Utf8Validator v;
      while (known < c.bytes.size() && v.Feed(c.bytes.substr(known, 1))) ++known;
      EXPECT_EQ(known + 1, c.known_at);
    }
  }
}

TEST(Utf8Validator, StaysFailedUntilReset) {
  Utf8Validator v;
  EXPECT_FALSE(v.Feed("\xFF"));
  EXPECT_FALSE(v.Feed("fine"));
  v.Reset();
  EXPECT_TRUE(v.Feed("fine"));
  EXPECT_TRUE(v.Complete());
}

}  // namespace
}  // namespace ombrel::server
