/*
 * Table-driven tests pin down the origin and path helpers of session/site_origin.h: which Origin
 * headers parse, which sites an origin may ask about or take answers for, how an authority is
 * rebuilt, which requests ForwardPath keeps inside /spindra/, and how LogSafe escapes and bounds
 * text. Each loop wraps its case in SCOPED_TRACE, so a failure names its input.
 */
#include "session/site_origin.h"

#include <gtest/gtest.h>

namespace ombrel::session {
namespace {

// Parsing is expected to lower-case scheme and host, fill in port 80 or 443, and keep an IPv6
// host's brackets. Anything beyond scheme, host and one port from 1 to 65535, even a lone "/",
// yields no value, as do the opaque "null" and every other scheme.
TEST(SiteOrigin, ParsesOnlyHttpOrigins) {
  struct Case {
    const char* header;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"http://a.example", true, "http", "a.example", 80},
      {"https://A.Example", true, "https", "a.example", 443},
      {"HTTP://a.example:8080", true, "http", "a.example", 8080},
      {"http://127.0.0.1:9000", true, "http", "127.0.0.1", 9000},
      {"http://[::1]:81", true, "http", "[::1]", 81},
      {"null", false, "", "", 0},
      {"file://", false, "", "", 0},
      {"chrome-extension://abcdef", false, "", "", 0},
      {"ftp://a.example", false, "", "", 0},
      {"http://", false, "", "", 0},
      {"http://a.example/", false, "", "", 0},
      {"http://a.example/path", false, "", "", 0},
      {"http://user@a.example", false, "", "", 0},
      {"http://a.example:0", false, "", "", 0},
      {"http://a.example:65536", false, "", "", 0},
      {"http://a.example:", false, "", "", 0},
      {"http://a.example:80x", false, "", "", 0},
      {"http://a.example:1:2", false, "", "", 0},
      {"http://a.example?x", false, "", "", 0},
      {"http://[::1", false, "", "", 0},
      {"http://[zz]", false, "", "", 0},
      {"http://a b", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::optional<SiteOrigin> o = ParseOrigin(c.header);
    // ASSERT ends the test at the first case whose success differs from the table, so the field
    // comparisons below only run when both agree that the origin parsed.
    ASSERT_EQ(o.has_value(), c.ok);
    if (!o) continue;
    EXPECT_EQ(o->scheme, c.scheme);
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
  }
}

TEST(SiteOrigin, SitesAndAnswersMustBeTheOriginsOwn) {
  struct Case {
    const char* origin;
    const char* site;
    bool site_ok;    // may be asked about and fetched from
    bool answer_ok;  // a site answer for it counts
  };
  const Case cases[] = {
      {"http://a.example", "a.example", true, true},
      {"http://a.example", "A.EXAMPLE", true, true},
      {"http://a.example", "a.example:80", true, true},
      {"http://a.example", "a.example:8080", false, false},
      {"https://a.example", "a.example", true, true},
      {"https://a.example", "a.example:443", true, true},
      {"https://a.example", "a.example:80", false, false},
      {"http://a.example:8080", "a.example", false, true},
      {"http://a.example:8080", "a.example:8080", true, true},
      {"http://a.example", "b.example", false, false},
      {"http://a.example", "192.168.1.1", false, false},
      {"http://a.example", "a.example.evil.example", false, false},
      {"http://a.example", "evil.a.example", false, false},
      {"http://a.example", "a.example.", false, false},
      {"http://a.example", "a.example@b.example", false, false},
      {"http://a.example", "a.example/x", false, false},
      {"http://a.example", "", false, false},
      {"http://[::1]:81", "[::1]:81", true, true},
      {"http://[::1]:81", "::1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + c.site);
    PageOrigin o{true, ParseOrigin(c.origin), c.origin};
    ASSERT_TRUE(o.site);
    EXPECT_EQ(OriginAllows(o, c.site, false), c.site_ok);
    EXPECT_EQ(OriginAllows(o, c.site, true), c.answer_ok);
  }
  // Without an Origin header (a local program) every site is open; with one
  // that is no http(s) origin, none is.
  EXPECT_TRUE(OriginAllows(PageOrigin{}, "b.example", false));
  EXPECT_TRUE(OriginAllows(PageOrigin{}, "b.example", true));
  // "null" parses to no value, so this PageOrigin carries no parsed site and both questions are
  // refused, unlike the default-built PageOrigin above.
  PageOrigin opaque{true, ParseOrigin("null"), "null"};
  EXPECT_FALSE(OriginAllows(opaque, "a.example", false));
  EXPECT_FALSE(OriginAllows(opaque, "a.example", true));
}

// ParseOrigin fills in port 80 yet the authority leaves it out; 8443 and 81 were written in their
// origins and so stay.
TEST(SiteOrigin, AuthorityKeepsAPortOnlyWhenTheOriginNamedOne) {
  EXPECT_EQ(OriginAuthority(*ParseOrigin("http://a.example")), "a.example");
  EXPECT_EQ(OriginAuthority(*ParseOrigin("https://a.example:8443")), "a.example:8443");
  EXPECT_EQ(OriginAuthority(*ParseOrigin("http://[::1]:81")), "[::1]:81");
}

// Accepted requests come back as absolute paths under /spindra/: a leading "GET " is dropped, a
// bare name such as "config.kvr" is placed in the folder, repeated slashes collapse and the query
// is untouched. Dot segments in any spelling, encoded slashes and backslashes, control, space and
// non-ASCII bytes, and requests naming another host are refused.
TEST(SiteOrigin, ForwardPaths) {
  struct Case {
    const char* request;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"/spindra/maysite?dh=a.example&cci=yes", "/spindra/maysite?dh=a.example&cci=yes"},
      {"GET spindra/big.txt", "/spindra/big.txt"},
      {"config.kvr", "/spindra/config.kvr"},
      {"/spindra/dir//sub///f.bin", "/spindra/dir/sub/f.bin"},
      {"/spindra/dir/", "/spindra/dir/"},
      {"/spindra/go.php?a%3D1+2%26b", "/spindra/go.php?a%3D1+2%26b"},
      // Dots inside names and anything in the query stay as they are.
      {"/spindra/a..b/c.d", "/spindra/a..b/c.d"},
      {"/spindra/f?u=../x&v=%2e%2e", "/spindra/f?u=../x&v=%2e%2e"},
      {"/spindra/f?back=http://x", "/spindra/f?back=http://x"},
      // Out of the folder, however spelled.
      {"/spindra/../admin", nullptr},
      {"/spindra/a/../../admin", nullptr},
      {"/spindra/./f", nullptr},
      {"/spindra/..", nullptr},
      {"..", nullptr},
      {"/spindra/%2e%2e/admin", nullptr},
      {"/spindra/%2E./admin", nullptr},
      {"/spindra/.%2E/admin", nullptr},
      {"/spindra/a%2fb", nullptr},
      {"/spindra/a%5Cb", nullptr},
      {"/spindra/a\\..\\b", nullptr},
      {"x?y=spindra/../../z", nullptr},
      // Out of the request line.
      {"/spindra/f\r\nHost: b.example", nullptr},
      {"/spindra/f?a=1\nX: y", nullptr},
      {"/spindra/f g", nullptr},
      {"/spindra/f\tg", nullptr},
      {"/spindra/f\x7f", nullptr},
      {"/spindra/\xc3\xa9", nullptr},
      // Another host.
      {"http://b.example/spindra/f", nullptr},
      {"HTTPS://b.example/spindra/f", nullptr},
      {"//b.example/spindra/f", nullptr},
      {"GET http://b.example/spindra/f", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::optional<std::string> got = ForwardPath(c.request);
    if (c.want == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, which here means got
      // holds a value, so *got prints the path that should have been refused.
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  // A NUL byte in the request (the table's C strings cannot carry one).
  EXPECT_FALSE(ForwardPath(std::string_view("/spindra/f\0g", 12)));
}

TEST(SiteOrigin, LogSafeEscapesAndBounds) {
  // CR, LF, the percent sign and the byte 0xFF each become "%" and two upper-case hex digits;
  // escaping "%" itself keeps every escape distinguishable from literal text. With a limit of 10,
  // a 500-byte string keeps its first 10 bytes followed by "...".
  EXPECT_EQ(LogSafe("a\r\nb%c\xff"), "a%0D%0Ab%25c%FF");
  EXPECT_EQ(LogSafe(std::string(500, 'x'), 10), std::string(10, 'x') + "...");
}

}  // namespace
}  // namespace ombrel::session
