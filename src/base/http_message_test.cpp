/*
 * Tests the request head parser, the header look-ups, the chunked body decoder and the HTTP date
 * formatter. Most tests are case tables, where each case names the status it expects and, on
 * success, the fields to compare. Head tests also feed growing prefixes, with and without a
 * HeadScan, to show that the answer does not depend on how the bytes arrived. Chunked bodies go
 * through the Decode helper, which feeds fixed-size pieces and adds up the bytes taken, so that
 * the bytes after a finished body can be checked.
 */
#include "base/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::base {
namespace {

// Each case is parsed in one call with no HeadScan; the request fields are compared only when the
// expected status is kDone.
TEST(HttpMessageTest, RequestHeads) {
  struct Case {
    const char* name;
    std::string text;
    ParseStatus status;
    std::string method, path, query;
    std::optional<uint64_t> length;
    bool keep_alive;
    // Defaults to false so that only the two chunked cases spell it out; keep_alive has no default
    // and every case gives it.
    bool chunked = false;
  };
  // A valid HTTP/1.1 prefix with its one Host line, so the cases built on it differ only in their
  // framing headers and must still end with the empty line themselves.
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  const std::vector<Case> cases = {
      {"agent get",
       "GET /spindra/SpindraServer/kvr HTTP/1.1\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0 "
       "(Quillon)\r\nHost: srv\r\n\r\n",
       ParseStatus::kDone, "GET", "/spindra/SpindraServer/kvr", "", std::nullopt, true},
      {"agent post",
       "POST /a?b=c&d HTTP/1.1\r\nContent-type: text/plain\r\nContent-Length: 12\r\nhost: "
       "s\r\n\r\n",
       ParseStatus::kDone, "POST", "/a", "b=c&d", 12, true},
      {"bare LF lines", "GET /x HTTP/1.0\nHost: y\n\n", ParseStatus::kDone, "GET", "/x", "",
       std::nullopt, false},
      {"HTTP/1.0 needs no Host", "GET /x HTTP/1.0\r\n\r\n", ParseStatus::kDone, "GET", "/x", "",
       std::nullopt, false},
      {"proxy form", "GET http://srv:8080/p?q HTTP/1.1\r\nHost: srv:8080\r\n\r\n",
       ParseStatus::kDone, "GET", "/p", "q", std::nullopt, true},
      {"close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", ParseStatus::kDone,
       "GET", "/", "", std::nullopt, false},
      {"same length twice", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\n",
       ParseStatus::kDone, "POST", "/", "", 3, true},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", ParseStatus::kDone, "POST", "/",
       "", std::nullopt, true, true},
      {"chunked in other letters", post + "transfer-encoding:  Chunked \r\n\r\n",
       ParseStatus::kDone, "POST", "/", "", std::nullopt, true, true},
      {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", ParseStatus::kNeedMore, "", "", "",
       std::nullopt, true},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", ParseStatus::kBad, "",
       "", "", std::nullopt, true},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", ParseStatus::kBad, "", "",
       "", std::nullopt, true},
      {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
       ParseStatus::kBad, "", "", "", std::nullopt, true},
      {"garbage line", "GARBAGE\r\n\r\n", ParseStatus::kBad, "", "", "", std::nullopt, true},
      {"binary early", std::string("\x16\x03\x01\x00", 4), ParseStatus::kBad, "", "", "",
       std::nullopt, true},
      {"bad version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", ParseStatus::kBad, "", "", "",
       std::nullopt, true},
      {"relative target", "GET x HTTP/1.1\r\nHost: h\r\n\r\n", ParseStatus::kBad, "", "", "",
       std::nullopt, true},
      {"extra blank", "GET / x HTTP/1.1\r\nHost: h\r\n\r\n", ParseStatus::kBad, "", "", "",
       std::nullopt, true},
      {"header without colon", "GET / HTTP/1.1\r\nHost: h\r\nAccept\r\n\r\n", ParseStatus::kBad,
       "", "", "", std::nullopt, true},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", ParseStatus::kBad, "", "", "",
       std::nullopt, true},
      {"folded header", "GET / HTTP/1.1\r\nHost: h\r\nA: b\r\n c\r\n\r\n", ParseStatus::kBad, "",
       "", "", std::nullopt, true},
      {"nul in header", std::string("GET / HTTP/1.1\r\nHost: h\r\nA: \0\r\n\r\n", 33),
       ParseStatus::kBad, "", "", "", std::nullopt, true},
      {"negative length", post + "Content-Length: -1\r\n\r\n", ParseStatus::kBad, "", "", "",
       std::nullopt, true},
      {"huge length", post + "Content-Length: 99999999999999999999\r\n\r\n", ParseStatus::kBad,
       "", "", "", std::nullopt, true},
      {"two lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", ParseStatus::kBad,
       "", "", "", std::nullopt, true},
      // A length beside chunks is how one request hides inside another.
      {"chunked and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
       ParseStatus::kBad, "", "", "", std::nullopt, true},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseStatus::kBad, "", "", "", std::nullopt, true},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", ParseStatus::kBad,
       "", "", "", std::nullopt, true},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseStatus::kBad, "", "", "", std::nullopt, true},
      {"empty coding", post + "Transfer-Encoding: \r\n\r\n", ParseStatus::kBad, "", "", "",
       std::nullopt, true},
      {"another coding before chunked", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseStatus::kNotImplemented, "", "", "", std::nullopt, true},
      {"head too long", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'), ParseStatus::kTooLarge,
       "", "", "", std::nullopt, true},
  };
  // The "head too long" case sends 20000 bytes with no empty line, so it passes this 16 KiB limit
  // and must answer kTooLarge rather than kNeedMore.
  RequestParser parser(16 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    size_t consumed = 0;
    EXPECT_EQ(parser.Parse(c.text, &req, &consumed), c.status);
    if (c.status != ParseStatus::kDone) continue;
    // No case carries body bytes after its head, so a finished head must take the whole text.
    EXPECT_EQ(consumed, c.text.size());
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.content_length, c.length);
    EXPECT_EQ(req.keep_alive, c.keep_alive);
    EXPECT_EQ(req.chunked, c.chunked);
  }
}

// One head with names in mixed case, a header given on two lines, and an empty value.
TEST(HttpMessageTest, HeaderLookUpsIgnoreCaseAndReadLists) {
  HttpRequest req;
  RequestParser parser;
  size_t consumed = 0;
  ASSERT_EQ(parser.Parse("GET / HTTP/1.1\r\nhost: h\r\nCONNECTION: keep-alive,  Upgrade \r\n"
                         "Sec-WebSocket-Protocol: a\r\nsec-websocket-protocol: b, c\r\n"
                         "X-Empty:\r\n\r\n",
                         &req, &consumed),
            ParseStatus::kDone);
  EXPECT_EQ(req.Header("Host"), "h");
  // A header with nothing after its colon is present with an empty value, which is not the same as
  // nullopt for an absent one.
  EXPECT_EQ(req.Header("x-empty"), "");
  EXPECT_EQ(req.Header("Origin"), std::nullopt);
  // Counts lines, not list items: the second line lists "b, c" and still counts once.
  EXPECT_EQ(req.HeaderCount("Sec-WebSocket-Protocol"), 2u);
  EXPECT_EQ(req.HeaderCount("Origin"), 0u);
  // Token matching ignores case and the blanks around each item, as in "  Upgrade ".
  EXPECT_TRUE(req.HeaderHasToken("connection", "upgrade"));
  EXPECT_TRUE(req.HeaderHasToken("Sec-WebSocket-Protocol", "C"));
  // Only whole items match, so the prefix "upgrad" fails, and an empty token matches nothing.
  EXPECT_FALSE(req.HeaderHasToken("Connection", "upgrad"));
  EXPECT_FALSE(req.HeaderHasToken("Connection", ""));
}

// Body bytes and the start of the next request follow the head, so the parser must stop at the
// empty line and not at the end of the buffer.
TEST(HttpMessageTest, HeadEndsWhereTheBodyStartsFedByteByByte) {
  const std::string text = "POST /r HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello GET";
  RequestParser parser;
  // Runs once rescanning from the start on each call and once with a HeadScan that lives across
  // calls; both runs must give the same answer.
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "scanning only new bytes" : "scanning from the start");
    HeadScan scan;
    HttpRequest req;
    size_t consumed = 0;
    size_t done_at = 0;
    // Prefix lengths start at 0 (the empty buffer); every prefix before the first kDone must
    // answer kNeedMore.
    for (size_t n = 0; n <= text.size() && !done_at; ++n) {
      const ParseStatus st = parser.Parse(std::string_view(text).substr(0, n), &req, &consumed,
                                          incremental ? &scan : nullptr);
      if (st == ParseStatus::kDone)
        done_at = n;
      else
        ASSERT_EQ(st, ParseStatus::kNeedMore) << n;
    }
    // The head is 18 + 9 + 19 + 2 = 48 bytes, so kDone first appears at prefix length 48, which is
    // where "hello" starts, and consumed must be 48 too.
    EXPECT_EQ(done_at, text.find("hello"));
    EXPECT_EQ(consumed, done_at);
    EXPECT_EQ(req.Header("content-length"), "5");
  }
}

// Bytes that no request line can hold must give kBad as soon as they arrive, not only once the
// head ends.
TEST(HttpMessageTest, JunkInTheRequestLineIsRefusedBeforeTheHeadEnds) {
  RequestParser parser;
  struct Case {
    const char* name;
    std::string text;
    size_t bad_at;  // prefix length at which the parser says kBad
  };
  // 0x16 cannot start a method, so a prefix of 1 is already bad. In the second case 0x01 sits at
  // index 8, so prefix 9 is the first to hold it.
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
    // Starts at n = 1 because an empty prefix has nothing to refuse; the same scan follows the
    // prefixes as they grow.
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
  // The request line is 17 bytes. With 40 'a' the head is 17 + 3 + 40 + 2 + 2 = 64, exactly the
  // limit; with 41 its last byte is the 65th.
  RequestParser parser(64);
  // HTTP/1.0: a head without Host is whole.
  const std::string line = "GET /x HTTP/1.0\r\n";
  struct Case {
    const char* name;
    std::string text;
    ParseStatus want;
  };
  // In the third case 0x01 is at index 75, past the limit, so kTooLarge wins. In the fourth, 0x16
  // comes first, so kBad wins even though the 70 bytes pass the limit.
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
    // At each split a fresh scan reads the first part. When that part needs more, the same scan
    // reads the whole text, and the result must match the one-call answer.
    for (size_t split = 1; split < c.text.size(); ++split) {
      HeadScan scan;
      ParseStatus st =
          parser.Parse(std::string_view(c.text).substr(0, split), &req, &consumed, &scan);
      if (st == ParseStatus::kNeedMore) st = parser.Parse(c.text, &req, &consumed, &scan);
      ASSERT_EQ(st, c.want) << "split at " << split;
    }
  }
}

// consumed sums the bytes taken over every Feed call, so substr(consumed) of the input is what
// follows the body.
struct Decoded {
  ChunkedDecoder::Status status;
  std::string body;
  size_t consumed = 0;  // of the whole input
};

// Feeds `text` in pieces of `step` bytes, as reads bring them.
Decoded Decode(std::string_view text, size_t step, uint64_t max_body = 1000) {
  ChunkedDecoder decoder(max_body);
  Decoded out{ChunkedDecoder::Status::kNeedMore, {}, 0};
  for (size_t at = 0; at < text.size();) {
    const std::string_view piece = text.substr(at, step);
    size_t used = 0;
    out.status = decoder.Feed(piece, &out.body, &used);
    out.consumed += used;
    if (out.status != ChunkedDecoder::Status::kNeedMore) break;
    EXPECT_EQ(used, piece.size());
    at += piece.size();
  }
  // body_size must always agree with the bytes actually appended, including after a failure.
  EXPECT_EQ(decoder.body_size(), out.body.size());
  return out;
}

// Each case runs whole, a byte at a time and in pieces of 3, so a size line, a CRLF or a trailer
// can be split anywhere.
TEST(ChunkedBody, DecodesWhateverTheSplit) {
  using S = ChunkedDecoder::Status;
  struct Case {
    const char* name;
    std::string text;
    S status;
    std::string body;      // when done
    std::string leftover;  // bytes after the body, when done
  };
  // Hex 3e9 is 1001 and passes the 1000-byte limit by itself. 1f4 (500) plus 1f5 (501) is 1001
  // only together. Seventeen digits are kBad, but sixteen f's are read as a size and refused as
  // kTooLarge.
  const std::vector<Case> cases = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", S::kDone, "hello world", ""},
      {"upper-case hex, extensions and blanks", "A;name=\"v\"\r\n0123456789\r\n0 ; x\r\n\r\n",
       S::kDone, "0123456789", ""},
      {"bare LF endings", "3\nabc\n0\n\n", S::kDone, "abc", ""},
      {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", S::kDone, "abc", ""},
      {"trailer fields", "1\r\nx\r\n0\r\nChecksum: 12\r\nX-More: y\r\n\r\n", S::kDone, "x", ""},
      {"next request behind it", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", S::kDone, "x",
       "GET / HTTP/1.1\r\n"},
      {"empty body", "0\r\n\r\n", S::kDone, "", ""},
      {"not yet ended", "5\r\nhel", S::kNeedMore, "", ""},
      {"no size", "\r\nhello\r\n", S::kBad, "", ""},
      {"size not hex", "g\r\n", S::kBad, "", ""},
      {"negative size", "-5\r\nhello\r\n0\r\n\r\n", S::kBad, "", ""},
      {"junk after the size", "5 x\r\nhello\r\n", S::kBad, "", ""},
      {"seventeen hex digits", "10000000000000000\r\n", S::kBad, "", ""},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", S::kBad, "", ""},
      {"control byte in an extension", std::string("1;a\x01\r\nx\r\n", 10), S::kBad, "", ""},
      {"size line without end", std::string(5000, '0'), S::kBad, "", ""},
      {"trailer line that is no field", "0\r\nnot a field\r\n\r\n", S::kBad, "", ""},
      {"endless trailer", "0\r\n" + std::string(20000, 'a') + ": b\r\n\r\n", S::kBad, "", ""},
      // Refused when the size is read, before any of its data arrives.
      {"chunk past the limit", "3e9\r\n", S::kTooLarge, "", ""},
      {"chunks adding up past the limit", "1f4\r\n" + std::string(500, 'a') + "\r\n1f5\r\n",
       S::kTooLarge, "", ""},
      {"64-bit size", "ffffffffffffffff\r\n", S::kTooLarge, "", ""},
  };
  for (const Case& c : cases) {
    for (const size_t step : {c.text.size(), size_t{1}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      const Decoded d = Decode(c.text, step);
      EXPECT_EQ(d.status, c.status);
      if (c.status != S::kDone) continue;
      EXPECT_EQ(d.body, c.body);
      EXPECT_EQ(c.text.substr(d.consumed), c.leftover);
    }
  }
}

// Hex 3e8 is 1000, equal to the limit, and is accepted when fed in 7-byte pieces.
TEST(ChunkedBody, ExactlyTheLimitFitsAndNothingIsTakenAfterAFailure) {
  using S = ChunkedDecoder::Status;
  const Decoded fits = Decode("3e8\r\n" + std::string(1000, 'z') + "\r\n0\r\n\r\n", 7, 1000);
  EXPECT_EQ(fits.status, S::kDone);
  EXPECT_EQ(fits.body.size(), 1000u);
  ChunkedDecoder decoder(10);
  std::string body;
  // Starts at 1 so that the test can see the later failing call set it back to 0.
  size_t used = 1;
  // b is 11, one past the limit of 10. The next Feed must repeat kTooLarge, take nothing and leave
  // the body empty.
  EXPECT_EQ(decoder.Feed("b\r\n", &body, &used), S::kTooLarge);
  EXPECT_EQ(decoder.Feed("0\r\n\r\n", &body, &used), S::kTooLarge);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(body, "");
}

TEST(HttpDateTest, Formats) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  // Covers the epoch, the IMF-fixdate example, a leap day in 2000 and the last second of a year;
  // -5 must give the epoch rather than a date before 1970.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1767225599, "Wed, 31 Dec 2025 23:59:59 GMT"},
      {-5, "Thu, 01 Jan 1970 00:00:00 GMT"},  // before 1970: no negative year
  };
  for (const Case& c : cases) EXPECT_EQ(HttpDate(c.seconds), c.text) << c.seconds;
  // An IMF-fixdate always has fixed width: "Sun, 06 Nov 1994 08:49:37 GMT" is 29 characters.
  EXPECT_EQ(HttpDateNow().size(), 29u);
}

}  // namespace
}  // namespace ombrel::base
