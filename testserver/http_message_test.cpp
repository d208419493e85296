#include "testserver/http_message.h"

#include <gtest/gtest.h>

namespace ombrel::testserver {
namespace {

TEST(HttpMessageTest, RequestHeads) {
  struct Case {
    const char* name;
    std::string text;
    ParseStatus status;
    std::string method, path, query;
    std::optional<uint64_t> length;
    bool keep_alive;
  };
  const std::vector<Case> cases = {
      {"agent get",
       "GET /spindra/SpindraServer/kvr HTTP/1.1\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0 "
       "(Quillon)\r\nHost: srv\r\n\r\n",
       ParseStatus::kDone, "GET", "/spindra/SpindraServer/kvr", "", std::nullopt, true},
      {"agent post",
       "POST /a?b=c&d HTTP/1.1\r\nContent-type: text/plain\r\nContent-Length: 12\r\n\r\n",
       ParseStatus::kDone, "POST", "/a", "b=c&d", 12, true},
      {"bare LF lines", "GET /x HTTP/1.0\nHost: y\n\n", ParseStatus::kDone, "GET", "/x", "",
       std::nullopt, false},
      {"proxy form", "GET http://srv:8080/p?q HTTP/1.1\r\n\r\n", ParseStatus::kDone, "GET", "/p",
       "q", std::nullopt, true},
      {"close", "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", ParseStatus::kDone, "GET", "/", "",
       std::nullopt, false},
      {"same length twice", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
       ParseStatus::kDone, "POST", "/", "", 3, true},
      {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", ParseStatus::kNeedMore, "", "", "",
       std::nullopt, true},
      {"garbage line", "GARBAGE\r\n\r\n", ParseStatus::kBad, "", "", "", std::nullopt, true},
      {"binary early", std::string("\x16\x03\x01\x00", 4), ParseStatus::kBad, "", "", "",
       std::nullopt, true},
      {"bad version", "GET / HTTP/2.0\r\n\r\n", ParseStatus::kBad, "", "", "", std::nullopt, true},
      {"relative target", "GET x HTTP/1.1\r\n\r\n", ParseStatus::kBad, "", "", "", std::nullopt,
       true},
      {"extra blank", "GET / x HTTP/1.1\r\n\r\n", ParseStatus::kBad, "", "", "", std::nullopt,
       true},
      {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", ParseStatus::kBad, "", "", "",
       std::nullopt, true},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", ParseStatus::kBad, "", "", "",
       std::nullopt, true},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", ParseStatus::kBad, "", "", "",
       std::nullopt, true},
      {"nul in header", std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), ParseStatus::kBad, "",
       "", "", std::nullopt, true},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseStatus::kBad, "",
       "", "", std::nullopt, true},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       ParseStatus::kBad, "", "", "", std::nullopt, true},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       ParseStatus::kBad, "", "", "", std::nullopt, true},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseStatus::kNotImplemented, "", "", "", std::nullopt, true},
      {"head too long", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'), ParseStatus::kTooLarge,
       "", "", "", std::nullopt, true},
  };
  RequestParser parser(16 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    size_t consumed = 0;
    EXPECT_EQ(parser.Parse(c.text, &req, &consumed), c.status);
    if (c.status != ParseStatus::kDone) continue;
    EXPECT_EQ(consumed, c.text.size());
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.content_length, c.length);
    EXPECT_EQ(req.keep_alive, c.keep_alive);
  }
}

TEST(HttpMessageTest, HeadEndsWhereTheBodyStartsFedByteByByte) {
  const std::string text = "POST /r HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello GET";
  RequestParser parser;
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "scanning only new bytes" : "scanning from the start");
    HeadScan scan;
    HttpRequest req;
    size_t consumed = 0;
    size_t done_at = 0;
    for (size_t n = 0; n <= text.size() && !done_at; ++n) {
      const ParseStatus st = parser.Parse(std::string_view(text).substr(0, n), &req, &consumed,
                                          incremental ? &scan : nullptr);
      if (st == ParseStatus::kDone)
        done_at = n;
      else
        ASSERT_EQ(st, ParseStatus::kNeedMore) << n;
    }
    EXPECT_EQ(done_at, text.find("hello"));
    EXPECT_EQ(consumed, done_at);
    EXPECT_EQ(req.Header("content-length"), "5");
  }
}

TEST(HttpMessageTest, JunkInTheRequestLineIsRefusedBeforeTheHeadEnds) {
  RequestParser parser;
  struct Case {
    const char* name;
    std::string text;
    size_t bad_at;  // prefix length at which the parser says kBad
  };
  const std::vector<Case> cases = {
      {"binary at once", std::string("\x16\x03\x01", 3), 1},
      {"control byte late in the line", std::string("GET /abc\x01 HTTP/1.1"), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadScan scan;
    HttpRequest req;
    size_t consumed = 0;
    size_t bad_at = 0;
    for (size_t n = 1; n <= c.text.size() && !bad_at; ++n) {
      if (parser.Parse(std::string_view(c.text).substr(0, n), &req, &consumed, &scan) ==
          ParseStatus::kBad)
        bad_at = n;
    }
    EXPECT_EQ(bad_at, c.bad_at);
  }
}

// Near the head limit the answer must not depend on how the bytes arrived.
TEST(HttpMessageTest, AtTheHeadLimitTheAnswerDoesNotDependOnTheSplit) {
  RequestParser parser(64);
  const std::string line = "GET /x HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string text;
    ParseStatus want;
  };
  const std::vector<Case> cases = {
      {"ends exactly at the limit",
       line + "A: " + std::string(64 - line.size() - 7, 'a') + "\r\n\r\n", ParseStatus::kDone},
      {"empty line one byte past the limit",
       line + "A: " + std::string(64 - line.size() - 6, 'a') + "\r\n\r\n", ParseStatus::kTooLarge},
      {"control byte past the limit", "GET /" + std::string(70, 'a') + "\x01 HTTP/1.1\r\n\r\n",
       ParseStatus::kTooLarge},
      {"control byte before the limit, head too long",
       std::string(30, '\x16') + std::string(40, 'a'), ParseStatus::kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    size_t consumed = 0;
    EXPECT_EQ(parser.Parse(c.text, &req, &consumed), c.want);
    for (size_t split = 1; split < c.text.size(); ++split) {
      HeadScan scan;
      ParseStatus st =
          parser.Parse(std::string_view(c.text).substr(0, split), &req, &consumed, &scan);
      if (st == ParseStatus::kNeedMore) st = parser.Parse(c.text, &req, &consumed, &scan);
      ASSERT_EQ(st, c.want) << "split at " << split;
    }
  }
}

TEST(HttpMessageTest, ResponseHead) {
  EXPECT_EQ(ResponseHead(200, "text/plain", 3, false),
            "HTTP/1.1 200 OK\r\nServer: ombrel-testserver\r\nCache-Control: no-store\r\n"
            "Content-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ResponseHead(404, "", -1, true).find("Content-Length"), std::string::npos);
}

}  // namespace
}  // namespace ombrel::testserver
