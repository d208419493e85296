#include "testserver/report_body.h"

#include <gtest/gtest.h>

#include "testserver/form_codec.h"

namespace ombrel::testserver {
namespace {

TEST(ReportBodyTest, Fields) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Field> fields;
    std::string plugin;
    std::optional<int64_t> test_id;
  };
  const std::vector<Case> cases = {
      {"agent header",
       "plugin=act&src=act&ip=10.0.0.2&pxy=n&testto=srv%3A8080&testspecid=3&sid=ab&testid=42",
       {{"plugin", "act"},
        {"src", "act"},
        {"ip", "10.0.0.2"},
        {"pxy", "n"},
        {"testto", "srv:8080"},
        {"testspecid", "3"},
        {"sid", "ab"},
        {"testid", "42"}},
       "act",
       42},
      {"console text decoded",
       "detail.console=Dec+12%0ALine%202",
       {{"detail.console", "Dec 12\nLine 2"}},
       "",
       std::nullopt},
      {"repeated name kept twice",
       "detail.console=&detail.console=x",
       {{"detail.console", ""}, {"detail.console", "x"}},
       "",
       std::nullopt},
      {"empty pieces skipped", "&&a=1&&", {{"a", "1"}}, "", std::nullopt},
      {"name without value", "flag&b=", {{"flag", ""}, {"b", ""}}, "", std::nullopt},
      {"value with equals", "a=b=c", {{"a", "b=c"}}, "", std::nullopt},
      {"broken escapes kept", "a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}, "", std::nullopt},
      {"zero test id is none", "testid=0", {{"testid", "0"}}, "", std::nullopt},
      {"negative test id is none", "testid=-3", {{"testid", "-3"}}, "", std::nullopt},
      {"overlong test id is none",
       "testid=9999999999999999999999",
       {{"testid", "9999999999999999999999"}},
       "",
       std::nullopt},
      {"first test id counts", "testid=7&testid=8", {{"testid", "7"}, {"testid", "8"}}, "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ParseReportBody(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fields, c.fields);
    EXPECT_EQ(r->plugin, c.plugin);
    EXPECT_EQ(r->test_id, c.test_id);
  }
}

TEST(ReportBodyTest, RefusedBodies) {
  EXPECT_FALSE(ParseReportBody(std::string("a=1\0b=2", 7)));
  std::string many;
  for (size_t i = 0; i <= kMaxReportFields; ++i) many += "a=1&";
  EXPECT_FALSE(ParseReportBody(many));
}

TEST(FormCodecTest, EncodeAsTheAgentDecodes) {
  EXPECT_EQ(FormEncode("127.0.0.1*"), "127%2E0%2E0%2E1%2A");
  EXPECT_EQ(FormEncode("a b/Z-"), "a+b/Z%2D");
  EXPECT_EQ(FormEncode(std::string("\xff\x00", 2)), "%FF%00");
  EXPECT_EQ(UrlDecode(FormEncode("host.example:8080X")), "host.example:8080X");
}

TEST(FormCodecTest, RawQueryValue) {
  EXPECT_EQ(RawQueryValue("dh=a.b&cci=yes", "dh"), "a.b");
  EXPECT_EQ(RawQueryValue("xdh=1&dh=%41", "dh"), "%41");
  EXPECT_EQ(RawQueryValue("dh", "dh"), "");
  EXPECT_FALSE(RawQueryValue("dhx=1", "dh"));
  EXPECT_FALSE(RawQueryValue("", "dh"));
}

}  // namespace
}  // namespace ombrel::testserver
