#include "base/form_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"

namespace ombrel::base {
namespace {

using namespace std::string_literals;

TEST(FormCodec, EncodesEveryByteTheWayTheReaderExpects) {
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"Az09/", "Az09/"},
      {"a b", "a+b"},
      {"+&=%", "%2B%26%3D%25"},
      {"\x00\x7F\x80\xFF"s, "%00%7F%80%FF"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"-_.~", "%2D%5F%2E%7E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(FormEncode(c.text), c.encoded);
    EXPECT_EQ(FormDecode(c.encoded), c.text);
  }
}

// A value of a body the reader splits at '&' and '=' and then decodes: the
// reader must get back exactly the value, never a second field.
TEST(FormValueEncode, KeepsOrdinaryValuesAndStopsEveryFieldEnd) {
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"host.example:8080", "host.example:8080"},
      {"a.b-c_1~/", "a.b-c_1~/"},
      {"[::1]:80", "[::1]:80"},
      {"x&sid=evil", "x%26sid%3Devil"},
      {"a+b%20c", "a%2Bb%2520c"},
      {"line\r\nPOST / HTTP/1.1"s, "line%0D%0APOST%20/%20HTTP/1.1"},
      {"#frag;more", "%23frag%3Bmore"},
      {"\x00\x7F\x80\xFF"s, "%00%7F%80%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(FormValueEncode(c.text), c.encoded);
    const auto fields = ParseQuery("k=" + FormValueEncode(c.text) + "&next=1", 8);
    ASSERT_TRUE(fields.has_value());
    ASSERT_EQ(fields->size(), 2u);
    EXPECT_EQ((*fields)[0].second, c.text);
  }
}

TEST(FormCodec, DecodeKeepsWhatIsNoEscape) {
  const struct {
    std::string encoded;
    std::string text;
  } cases[] = {
      {"%41%62", "Ab"}, {"%4a%4A", "JJ"}, {"%", "%"},     {"%4", "%4"},         {"100%", "100%"},
      {"%zz", "%zz"},   {"%4g1", "%4g1"}, {"%%41", "%A"}, {"a+%2B+b", "a + b"}, {"%00x", "\0x"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("encoded \"" + c.encoded + "\"");
    EXPECT_EQ(FormDecode(c.encoded), c.text);
  }
}

TEST(UrlEncode, EscapesReservedControlAndHighBytes) {
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a%20b"},
      {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"\x01\x1F\x20\x7F\x80\xFF", "%01%1F%20\x7F%80%FF"},
      {"\0"s, "%00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(UrlEncode(c.text), c.encoded);
    std::string appended = "k=";
    UrlEncodeAppend(&appended, c.text);
    EXPECT_EQ(appended, "k=" + c.encoded);
  }
}

TEST(UrlEncode, FixedBufferWritesWholeEscapesOnly) {
  const struct {
    size_t size;
    std::string out;
  } cases[] = {{1, ""}, {2, "a"}, {3, "a"}, {4, "a"}, {5, "a%20"}, {6, "a%20b"}, {64, "a%20b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("buffer of " + std::to_string(c.size));
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(UrlEncode(buffer, c.size, "a b"), c.out.size());
    EXPECT_EQ(std::string(buffer), c.out);
  }
  EXPECT_EQ(UrlEncode(nullptr, 8, "a"), 0u);
}

TEST(ParseQuery, SplitsDecodesAndBoundsTheFields) {
  const auto fields = ParseQuery("a=1&&b=x+y%21&flag&=v&c=%3D=", 10);
  ASSERT_TRUE(fields);
  const std::vector<Field> expected = {
      {"a", "1"}, {"b", "x y!"}, {"flag", ""}, {"", "v"}, {"c", "=="}};
  EXPECT_EQ(*fields, expected);
  EXPECT_TRUE(ParseQuery("a&b&c", 3));
  EXPECT_FALSE(ParseQuery("a&b&c&d", 3));
  EXPECT_TRUE(ParseQuery("", 0)->empty());
}

TEST(RawQueryValue, MatchesWholeNamesOnly) {
  const struct {
    std::string query;
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {"limit=5", "limit", "5"},
      {"xlimit=5&limit=%35", "limit", "%35"},
      {"limit", "limit", ""},
      {"limits=5", "limit", std::nullopt},
      {"", "limit", std::nullopt},
      {"a=1&limit=", "limit", ""},
      {"limit=1&limit=2", "limit", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("query \"" + c.query + "\"");
    const auto value = RawQueryValue(c.query, c.name);
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.value);
  }
}

TEST(Hex, EncodesUpperCaseAndReadsEitherCase) {
  EXPECT_EQ(HexEncode("\x00\x01\xAB\xff"s), "0001ABFF");
  EXPECT_EQ(HexEncode(""), "");
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15}, {'g', -1},
               {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'G', -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("digit ") + c.c);
    EXPECT_EQ(HexDigitValue(c.c), c.value);
  }
}

}  // namespace
}  // namespace ombrel::base
