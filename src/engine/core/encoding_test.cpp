#include "engine/core/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/byte_order.h"

namespace ombrel::engine {
namespace {

TEST(UrlEncodeTest, EscapesControlHighAndReservedBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a b/\xC3\xA9", "a%20b%2F%C3%A9"},
      {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"AZaz09-_.~\"<>\\^`{|}", "AZaz09-_.~\"<>\\^`{|}"},
      {std::string("\x00\x01\x1F\x20\x7F\x80\xFF", 7), "%00%01%1F%20\x7F%80%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UrlEncode(c.in), c.out);
    std::string appended = "x=";
    UrlEncodeAppend(&appended, c.in);
    EXPECT_EQ(appended, "x=" + c.out);
  }
}

TEST(UrlEncodeTest, FixedBufferKeepsWholeEscapesAndTerminates) {
  struct Case {
    size_t size;
    std::string out;
  } cases[] = {{1, ""}, {2, "a"}, {4, "a"}, {5, "a%20"}, {6, "a%20b"}, {64, "a%20b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> buf(c.size, '#');
    EXPECT_EQ(UrlEncode(buf.data(), buf.size(), "a b"), c.out.size());
    EXPECT_EQ(std::string(buf.data()), c.out);
  }
}

TEST(HexEncodeTest, UpperCasePairs) {
  EXPECT_EQ(HexEncode(std::string("\x00\xAB\xFF\x10", 4)), "00ABFF10");
  EXPECT_EQ(HexEncode(""), "");
}

TEST(Base64EncodeTest, RfcVectorsAndCredentials) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:pass", "dXNlcjpwYXNz"},
      {"\xFF\xFE\xFD", "//79"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(c.in), c.out);
  }
}

TEST(ParseIPv4Test, ClassicRules) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t host;  // expected host-order value when ok
  } cases[] = {
      {"10.1", true, 0x0A000001},
      {"0x7f.1", true, 0x7F000001},
      {"1.2.3.4", true, 0x01020304},
      {"1.2.3.4 ", true, 0x01020304},
      {"1.2.3.4\t\r\n", true, 0x01020304},
      {"0xc0.0xA8.0x00.0X01", true, 0xC0A80001},
      {"0xaB.0.0.1", true, 0xAB000001},
      {"010.0.0.1", true, 0x08000001},
      {"0.0.0.0", true, 0},
      {"4294967295", true, 0xFFFFFFFF},
      {"1.16777215", true, 0x01FFFFFF},
      {"1.2.65535", true, 0x0102FFFF},
      {"1.2.3.4x", false, 0},
      {"1.2.3.256", false, 0},
      {"1.2.3.4 x", false, 0},
      {"4294967296", false, 0},
      {"1.16777216", false, 0},
      {"1.2.65536", false, 0},
      {"256.1", false, 0},
      {"1.2.3.4.5", false, 0},
      {"08.0.0.1", false, 0},
      {"0x", false, 0},
      {"0x.1", false, 0},
      {"1..2", false, 0},
      {"1.2.3.", false, 0},
      {" 1.2.3.4", false, 0},
      {"", false, 0},
      {"host.example", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(ParseIPv4(c.text, &address), c.ok ? 1 : 0);
    if (c.ok) {
      EXPECT_EQ(address, platform::HostToNet32(c.host));
    }
    EXPECT_EQ(ParseIPv4ToHost(c.text), c.ok ? c.host : 0u);
  }
  EXPECT_EQ(ParseIPv4(nullptr, nullptr), 0);
  EXPECT_EQ(ParseIPv4ToHost(nullptr), 0u);
}

TEST(SplitLineTest, LineEndsInEveryForm) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\n\rc\nd", {"a", "b", "c", "d"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\rb", {"a", "b"}},
      {"last", {"last"}},
      {"\r\n", {""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buffer = c.text;  // std::string keeps a terminator past the text
    char* cursor = buffer.data();
    int remaining = static_cast<int>(buffer.size());
    std::vector<std::string> got;
    while (char* line = SplitLine(&cursor, &remaining)) got.emplace_back(line);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(remaining, 0);

    std::string_view view = c.text;
    std::string_view line;
    std::vector<std::string> viewed;
    while (SplitLine(&view, &line)) viewed.emplace_back(line);
    EXPECT_EQ(viewed, c.lines);
  }
}

}  // namespace
}  // namespace ombrel::engine
