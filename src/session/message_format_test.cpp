#include "session/message_format.h"

#include <gtest/gtest.h>

#include <thread>

namespace ombrel::session {
namespace {

TEST(GetParam, FindsValuesByTheQueryRule) {
  struct Case {
    const char* text;
    const char* name;
    const char* fallback;
    const char* want;
  };
  const Case cases[] = {
      {"testtype=speed,more=1", "testtype", "", "speed"},   // a comma ends a value
      {"a=1&testtype=route&b=2", "testtype", "", "route"},  // '&' ends it too
      {"sid=5&id=7", "id", "x", "5"},                       // matched inside a longer name
      {"x=1&id=", "id", "dflt", "dflt"},                    // empty value: the default
      {"x=1&id=&y=2", "id", "dflt", "dflt"},                // empty in the middle
      {"x=1", "id", "dflt", "dflt"},                        // missing
      {"ID=3", "id", "none", "none"},                       // case counts
      {"Skt=17>!!0101000000120200", "Skt", "-1", "17>!!0101000000120200"},
      {"a=first&a=second", "a", "", "first"},  // first occurrence wins
      {"url=http://h/p?q=1", "url", "", "http://h/p?q=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.name);
    EXPECT_EQ(GetParam(c.text, c.name, c.fallback), c.want);
  }
}

TEST(GetParam, NumbersFollowTheCDecimalRule) {
  struct Case {
    const char* text;
    long long want;
  };
  const Case cases[] = {
      {"n=42", 42},      {"n=42abc", 42}, {"n=abc", 0},
      {"n=-7", -7},      {"n=+7", 7},     {"n= 12", 12},
      {"x=1", 99},       {"n=", 99},      {"n=99999999999999999999999", 9223372036854775807LL},
      {"Skt=17>!!", 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view name = std::string_view(c.text).starts_with("Skt") ? "Skt" : "n";
    EXPECT_EQ(GetParamNumber(c.text, name, 99), c.want);
  }
}

TEST(FormatNumber, PadsButNeverCuts) {
  struct Case {
    long long value;
    int width;
    const char* want;
  };
  const Case cases[] = {
      {7, 3, "007"},     {1234, 3, "1234"},
      {0, 3, "000"},     {-5, 3, "-05"},
      {-123, 3, "-123"}, {5, 0, "5"},
      {95, 3, "095"},    {-9223372036854775807LL - 1, 1, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumber(c.value, c.width), c.want);
  }
}

TEST(PageMessage, HeaderCheckAndSegments) {
  struct Case {
    const char* name;
    std::string message;
    bool ok;
    int code;
    const char* group;
    const char* seg1;
    const char* seg2;
  };
  const Case cases[] = {
      {"status", "!!010100000008000000", true, 0, "08", "", "!!010100000008000000"},
      {"two segments", "!!010100024909020023abcdef", true, 249, "09", "abc", "def"},
      {"end beyond the message", "!!010100024909020099abc", true, 249, "09", "abc", ""},
      {"start beyond the message", "!!010100024909090099abc", true, 249, "09", "", ""},
      {"end before start", "!!010100024909022021abcdef", true, 249, "09", "", "bcdef"},
      {"letter in the header", "!!01010000001x020000abc", false, 0, "", "", ""},
      {"short header", "!!0101000000080200", false, 0, "", "", ""},
      {"wrong marker", "%%010100000008020000", false, 0, "", "", ""},
      {"only low three code digits", "!!010100124810020023abc", true, 248, "10", "abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParsePageMessage(c.message);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!m) continue;
    EXPECT_EQ(m->code, c.code);
    EXPECT_EQ(m->group, c.group);
    EXPECT_EQ(m->segment1, c.seg1);
    EXPECT_EQ(m->segment2, c.seg2);
  }
}

TEST(StatusCode, StartsAtZeroAndHoldsTwoCharacters) {
  StatusCode code;
  EXPECT_EQ(code.Get(), "00");
  code.Set("13");
  EXPECT_EQ(code.Get(), "13");
  code.Set("7");  // a short text is padded rather than read past its end
  EXPECT_EQ(code.Get(), "70");
}

TEST(StatusCode, ReadersNeverSeeAMixOfTwoValues) {
  StatusCode code;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) code.Set(i % 2 ? "12" : "07");
    stop = true;
  });
  while (!stop) {
    std::string seen = code.Get();
    ASSERT_TRUE(seen == "00" || seen == "12" || seen == "07") << seen;
  }
  writer.join();
}

TEST(RoutedMessage, PrefixesTheSocket) {
  EXPECT_EQ(MakeRoutedMessage(12, "%%x"), "Skt=12>%%x");
  EXPECT_EQ(MakeRoutedMessage(-1, ""), "Skt=-1>");
}

}  // namespace
}  // namespace ombrel::session
