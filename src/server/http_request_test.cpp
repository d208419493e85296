/*
 * Checks the HTTP request reader with tables of inputs. They cover which request lines give GET,
 * POST, bad or incomplete, where the header ends when more bytes follow, how SplitNonEmpty drops
 * empty pieces, and how HeaderValue matches names exactly and lower-cases only values.
 */
#include "server/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::server {
namespace {

using Kind = HttpRequest::Kind;

TEST(HttpRequest, RequestLineDecidesTheKind) {
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
  };
  // Only a full "\r\n\r\n" ends the header, so a trailing lone "\r" and bare LF lines stay
  // incomplete, while a finished header with a wrong method, wrong case or wrong part count is
  // bad.
  const Case cases[] = {
      {"upgrade GET", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", Kind::kGet},
      {"POST", "POST /x HTTP/1.1\r\n\r\n", Kind::kPost},
      {"not yet complete", "GET /x HTTP/1.1\r\nHost: a\r\n", Kind::kIncomplete},
      {"lone CRLF", "GET /x HTTP/1.1\r\n\r", Kind::kIncomplete},
      {"lower-case method", "get /x HTTP/1.1\r\n\r\n", Kind::kBad},
      {"other method", "PUT /x HTTP/1.1\r\n\r\n", Kind::kBad},
      {"two parts", "GET /x\r\n\r\n", Kind::kBad},
      {"four parts", "GET /x y HTTP/1.1\r\n\r\n", Kind::kBad},
      {"extra spaces are not parts", "GET  /x   HTTP/1.1\r\n\r\n", Kind::kGet},
      {"blank lines only", "\r\n\r\n", Kind::kBad},
      {"bare LF lines", "GET /x HTTP/1.1\n\n", Kind::kIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadHttpRequest(c.text).kind, c.kind);
  }
}

TEST(HttpRequest, HeaderEndsAtTheFirstBlankLine) {
  const std::string frame_bytes("\x81\x85\x01\x02\x03\x04", 6);
  const std::string head = "GET / HTTP/1.1\r\n\r\nUpgrade: websocket\r\n\r\n";
  HttpRequest r = ReadHttpRequest(head + frame_bytes);
  EXPECT_EQ(r.kind, Kind::kGet);
  // 18 is the 14 bytes of "GET / HTTP/1.1" plus the 4 of the blank line; the later Upgrade line
  // and the frame bytes stay outside the header.
  EXPECT_EQ(r.header_length, 18u);
  EXPECT_EQ(r.lines, std::vector<std::string>{"GET / HTTP/1.1"});
}

TEST(HttpRequest, SplitDropsEmptyPieces) {
  struct Case {
    std::string text, sep;
    std::vector<std::string> parts;
  };
  // A leading separator, empty input and runs of spaces yield no empty pieces, and an empty
  // separator keeps the text whole.
  const Case cases[] = {
      {"a\r\nb\r\n\r\n", "\r\n", {"a", "b"}}, {"\r\n\r\na", "\r\n", {"a"}}, {"", "\r\n", {}},
      {" GET  / ", " ", {"GET", "/"}},        {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitNonEmpty(c.text, c.sep), c.parts);
  }
}

TEST(HttpRequest, HeaderValue) {
  const std::vector<std::string> lines = {
      "GET /chat HTTP/1.1",
      "Host: 127.0.0.1:32658",
      "X-Upgrade: nope",
      "Upgrade: WebSocket",
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
      "Empty: ",
      "upgrade: lower",
      "Upgrade: second",
      "Spaced:  two",
  };
  struct Case {
    const char* name;
    bool lower;
    std::string value;
  };
  // The first "Upgrade" line wins over "Upgrade: second", "X-Upgrade" is skipped because the name
  // must start the line, and lower-casing changes only the value.
  const Case cases[] = {
      {"Upgrade", true, "websocket"},
      {"Upgrade", false, "WebSocket"},
      {"Sec-WebSocket-Key", false, "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Sec-WebSocket-Key", true, "dghlihnhbxbszsbub25jzq=="},
      {"Host", false, "127.0.0.1:32658"},
      {"Empty", true, ""},
      {"Spaced", false, " two"},
      {"Missing", false, ""},
      {"upgrade", false, "lower"},  // names are case-sensitive
      {"grade", false, ""},         // a name must start the line
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.lower ? " lower" : ""));
    EXPECT_EQ(HeaderValue(lines, c.name, c.lower), c.value);
  }
}

}  // namespace
}  // namespace ombrel::server
