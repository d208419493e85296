#include "engine/core/http_response_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::engine {
namespace {

struct Outcome {
  int status = 0;
  int flags = 0;
  int binary = 0;
  std::string redirect;
  std::vector<std::string> pieces;  // what the sink received, call by call
  std::vector<std::string> cookies;

  std::string body() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
};

// Feeds the response in the given pieces (split points are offsets), then
// reports a close when asked.
Outcome Parse(const std::string& response, bool collect, const std::vector<size_t>& splits,
              bool close_after) {
  Outcome out;
  HttpResponseParser parser(collect,
                            [&out](const char* d, size_t n) { out.pieces.emplace_back(d, n); });
  size_t at = 0;
  int64_t tick = 100;
  for (size_t split : splits) {
    parser.Feed(response.data() + at, split - at, tick++);
    at = split;
    for (auto& c : parser.TakeUidCookies()) out.cookies.push_back(c);
  }
  parser.Feed(response.data() + at, response.size() - at, tick++);
  for (auto& c : parser.TakeUidCookies()) out.cookies.push_back(c);
  if (close_after) parser.ConnectionClosed();
  out.status = parser.state().status;
  out.flags = parser.state().flags & (kHttpHeaderDone | kHttpComplete);
  out.binary = parser.state().binary;
  out.redirect = parser.state().redirect_target;
  return out;
}

struct Case {
  const char* name;
  std::string response;
  bool collect;
  bool close_after;
  int status;
  bool complete;
  std::string body;
  int callbacks;  // -1: any number (streaming)
  std::string redirect;
  std::vector<std::string> cookies;
  int binary;
};

std::vector<Case> Cases() {
  const std::string long_header = "X-Filler: " + std::string(3000, 'f') + "\r\n";
  return {
      {"collect 200 with length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       true,
       false,
       200,
       true,
       "hello",
       1,
       "",
       {},
       0},
      {"collect 404 delivers nothing but completes",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
       true,
       false,
       404,
       true,
       "",
       0,
       "",
       {},
       0},
      {"length 0 ends at the header block",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       true,
       false,
       200,
       true,
       "",
       0,
       "",
       {},
       0},
      {"collect ignores bytes past the length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
       true,
       false,
       200,
       true,
       "abc",
       1,
       "",
       {},
       0},
      {"streaming stops at the length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
       false,
       false,
       200,
       true,
       "hello",
       -1,
       "",
       {},
       0},
      {"streaming without length runs to the close",
       "HTTP/1.1 200 OK\r\n\r\nanything goes",
       false,
       true,
       200,
       false,
       "anything goes",
       -1,
       "",
       {},
       0},
      {"streaming delivers error bodies too",
       "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nbad!",
       false,
       false,
       500,
       true,
       "bad!",
       -1,
       "",
       {},
       0},
      {"collect without length delivers at the close",
       "HTTP/1.1 200 OK\r\n\r\nclose-delimited",
       true,
       true,
       200,
       true,
       "close-delimited",
       1,
       "",
       {},
       0},
      {"collect without length and no close delivers nothing",
       "HTTP/1.1 200 OK\r\n\r\npartial",
       true,
       false,
       200,
       false,
       "",
       0,
       "",
       {},
       0},
      {"truncated body is never delivered",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf",
       true,
       true,
       200,
       false,
       "",
       0,
       "",
       {},
       0},
      {"redirect target drops http:/",
       "HTTP/1.1 301 Moved\r\nLocation:   http://10.0.0.1/x/y\r\nContent-Length: 0\r\n\r\n",
       true,
       false,
       301,
       true,
       "",
       0,
       "/10.0.0.1/x/y",
       {},
       0},
      {"Location outside 3xx is ignored",
       "HTTP/1.1 200 OK\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\nok",
       true,
       false,
       200,
       true,
       "ok",
       1,
       "",
       {},
       0},
      {"uid cookie with attributes",
       "HTTP/1.1 200 OK\r\nSet-Cookie:   uid=abc; path=/\r\nContent-Length: 0\r\n\r\n",
       true,
       false,
       200,
       true,
       "",
       0,
       "",
       {"abc"},
       0},
      {"cookie named like uid is not uid",
       "HTTP/1.1 200 OK\r\nSet-Cookie: xuid=zzz; path=/\r\nContent-Length: 0\r\n\r\n",
       true,
       false,
       200,
       true,
       "",
       0,
       "",
       {},
       0},
      {"octet-stream sets binary",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1\r\n\r\nZ",
       true,
       false,
       200,
       true,
       "Z",
       1,
       "",
       {},
       1},
      {"header names in any case, LF-only lines",
       "http/1.0 203 Fine\ncontent-length: 3\nSET-COOKIE: uid=q1\n\nxyz",
       true,
       false,
       203,
       true,
       "xyz",
       1,
       "",
       {"q1"},
       0},
      {"oversized header line is cut, later headers still count",
       "HTTP/1.1 200 OK\r\n" + long_header + "Content-Length: 2\r\n\r\nhi",
       true,
       false,
       200,
       true,
       "hi",
       1,
       "",
       {},
       0},
      {"a uid cut off by the line limit is not kept",
       "HTTP/1.1 200 OK\r\nSet-Cookie: uid=" + std::string(600, 'u') +
           "\r\nContent-Length: 0\r\n\r\n",
       true,
       false,
       200,
       true,
       "",
       0,
       "",
       {},
       0},
      {"a uid before a cut attribute is kept",
       "HTTP/1.1 200 OK\r\nSet-Cookie: uid=ok1; comment=" + std::string(600, 'c') +
           "\r\nContent-Length: 0\r\n\r\n",
       true,
       false,
       200,
       true,
       "",
       0,
       "",
       {"ok1"},
       0},
      {"negative length counts as none",
       "HTTP/1.1 200 OK\r\nContent-Length: -20\r\n\r\nbody",
       true,
       true,
       200,
       true,
       "body",
       1,
       "",
       {},
       0},
      {"huge length is refused before any body is kept",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nxx",
       true,
       true,
       200,
       true,
       "",
       0,
       "",
       {},
       0},
      {"status line without a number",
       "HTTP/1.1\r\nContent-Length: 1\r\n\r\nq",
       true,
       false,
       0,
       true,
       "",
       0,
       "",
       {},
       0},
  };
}

TEST(HttpResponseParser, SameResultWhereverTheChunksSplit) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<size_t>> splittings = {{}};
    for (size_t i = 1; i < c.response.size(); ++i) splittings.push_back({i});
    std::vector<size_t> every;
    for (size_t i = 1; i < c.response.size(); ++i) every.push_back(i);
    splittings.push_back(every);

    for (const auto& splits : splittings) {
      SCOPED_TRACE(splits.size() == 1 ? "split at " + std::to_string(splits[0])
                                      : "in " + std::to_string(splits.size() + 1) + " pieces");
      Outcome out = Parse(c.response, c.collect, splits, c.close_after);
      EXPECT_EQ(out.status, c.status);
      EXPECT_EQ((out.flags & kHttpComplete) != 0, c.complete);
      EXPECT_EQ(out.body(), c.body);
      if (c.callbacks >= 0) {
        EXPECT_EQ(static_cast<int>(out.pieces.size()), c.callbacks);
      }
      EXPECT_EQ(out.redirect, c.redirect);
      EXPECT_EQ(out.cookies, c.cookies);
      EXPECT_EQ(out.binary, c.binary);
      if (HasFailure()) return;
    }
  }
}

TEST(HttpResponseParser, LongLocationKeepsTheFirstLineBytesOnly) {
  std::string target(2000, 'a');
  std::string response = "HTTP/1.1 302 Found\r\nLocation: /" + target + "\r\n\r\n";
  Outcome out = Parse(response, true, {}, false);
  // The line holds 516 bytes: "Location: " (10) and 506 of the target.
  EXPECT_EQ(out.redirect.size(), kHttpMaxHeaderLine - 10);
}

TEST(HttpResponseParser, TicksAndCountsCoverEveryChunk) {
  HttpResponseParser parser(false, nullptr);
  std::string part1 = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab";
  parser.Feed(part1.data(), part1.size(), 500);
  parser.Feed("cd", 2, 900);
  EXPECT_EQ(parser.state().first_data_tick, 500);
  EXPECT_EQ(parser.state().last_data_tick, 900);
  EXPECT_EQ(parser.state().bytes_received, static_cast<int>(part1.size() + 2));
  EXPECT_EQ(parser.state().body_bytes, 4);
  EXPECT_TRUE(parser.state().complete());
}

TEST(HttpResponseParser, ResetClearsOneResponseButKeepsTheByteCount) {
  std::vector<std::string> pieces;
  HttpResponseParser parser(true, [&](const char* d, size_t n) { pieces.emplace_back(d, n); });
  std::string first = "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 3\r\n\r\nabc";
  parser.Feed(first.data(), first.size(), 1);
  ASSERT_EQ(parser.state().redirect_target, "/next");
  parser.ResetForNextResponse();
  EXPECT_EQ(parser.state().status, 0);
  EXPECT_FALSE(parser.state().header_done());
  EXPECT_TRUE(parser.state().redirect_target.empty());
  EXPECT_EQ(parser.state().bytes_received, static_cast<int>(first.size()));

  // A 3xx without Location after the reset must not reuse the old target.
  std::string second = "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n";
  parser.Feed(second.data(), second.size(), 2);
  EXPECT_TRUE(parser.state().redirect_target.empty());
  EXPECT_TRUE(pieces.empty());
}

TEST(HttpResponseParser, CollectedBodiesBeyondTheirBoundAreNeverDelivered) {
  struct BoundCase {
    const char* name;
    std::string response;
    bool too_large;
    std::string body;
  };
  const BoundCase cases[] = {
      {"length at the bound", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false,
       "0123456789"},
      {"length beyond it, refused before the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0", true, ""},
      {"a length of gigabytes", "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n0", true, ""},
      {"no length, the bound reached at the close", "HTTP/1.1 200 OK\r\n\r\n0123456789", false,
       "0123456789"},
      {"no length, one byte more", "HTTP/1.1 200 OK\r\n\r\n0123456789a", true, ""},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t split = 1; split < c.response.size(); split += 7) {
      std::string got;
      int calls = 0;
      HttpResponseParser parser(
          true,
          [&](const char* d, size_t n) {
            got.append(d, n);
            ++calls;
          },
          10);
      parser.Feed(c.response.data(), split, 1);
      parser.Feed(c.response.data() + split, c.response.size() - split, 2);
      parser.ConnectionClosed();
      EXPECT_EQ(parser.state().too_large(), c.too_large);
      EXPECT_TRUE(parser.state().complete());
      EXPECT_EQ(calls, c.too_large ? 0 : 1);
      EXPECT_EQ(got, c.body);
    }
  }
}

TEST(ExtractUidCookie, OnlyTheUidCookie) {
  struct {
    const char* header;
    const char* want;
  } cases[] = {
      {"uid=abc", "abc"},     {"uid=abc; Path=/", "abc"},
      {"uid=abc def", "abc"}, {"a=1; uid=two", "two"},
      {"myuid=no", ""},       {"xuid=1; uid=yes", "yes"},
      {"uid=", ""},           {"nothing here", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(ExtractUidCookie(c.header), c.want);
  }
}

}  // namespace
}  // namespace ombrel::engine
