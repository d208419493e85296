#include "protocol/page_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrel::protocol::page {
namespace {

TEST(AgentHeader, NumbersWiderThanTheirFieldKeepAllDigits) {
  EXPECT_EQ(BuildAgentHeader(1, 104, 1, 20, 23), "%%010100010401020023");
  EXPECT_EQ(BuildAgentHeader(1, 1100, 8, 20, 0), "%%010100110008020000");
  EXPECT_EQ(BuildAgentHeader(3, 249, 1, 20, 0), "%%030100024901020000");
  // A file-data message with a long path: the end offset keeps all its digits.
  EXPECT_EQ(BuildAgentHeader(1, 200, 21, 20, 1234), "%%0101000200210201234");
}

// Every named message against the header the page has always been sent, so
// a wrong field in a name cannot slip through as a "cleaner" constant.
TEST(AgentHeader, NamedMessagesAreTheKnownHeaders) {
  struct Case {
    const char* name;
    AgentHeader header;
    const char* wire;
  };
  const Case cases[] = {
      {"started", msg::kStarted, "%%010100010100020000"},
      {"initialising", msg::kStateInitialising, "%%010100010100000000"},
      {"connecting", msg::kStateConnecting, "%%010100010200000000"},
      {"waiting", msg::kStateWaitingForServer, "%%010100010300000000"},
      {"progress", msg::kProgress, "%%010100010401020023"},
      {"complete", msg::kComplete, "%%010100010701020000"},
      {"another follows", msg::kAnotherFollows, "%%010100010101020000"},
      {"no report", msg::kNoReport, "%%010100012001020000"},
      {"unknown type", msg::kUnknownTestType, "%%010100010201020000"},
      {"report ids", msg::kReportIds, "%%030100012001020000"},
      {"report ids more", msg::kReportIdsMore, "%%020100012001020000"},
      {"audit", msg::kAudit, "%%010100015001020000"},
      {"error", msg::kError, "%%010100040001020000"},
      {"failed", msg::kFailed, "%%010100050001020000"},
      {"notice", msg::kNotice, "%%010100020101020000"},
      {"permitted", msg::kSitePermitted, "%%010100020001020000"},
      {"permitted with session", msg::kSitePermittedWithSession, "%%010100020101020000"},
      {"site not permitted", msg::kSiteNotPermitted, "%%010100050201020167"},
      {"test limit", msg::kTestLimitReached, "%%010100050301020143"},
      {"fetch refused", msg::kPermissionFetchRefused, "%%010100050401020155"},
      {"unknown answer", msg::kUnknownSiteAnswer, "%%010100050401020000"},
      {"answer mismatch", msg::kSiteAnswerMismatch, "%%010100050501020155"},
      {"version", msg::kVersionAnswer, "%%030100024901020000"},
      {"agent version", msg::kAgentVersionAnswer, "%%010100099901020000"},
      {"update offered", msg::kUpdateOffered, "%%010100025001020000"},
      {"no update needed", msg::kNoUpdateNeeded, "%%010100025101020000"},
      {"proceed", msg::kProceed, "%%010100025101000000"},
      {"update accepted", msg::kUpdateAccepted, "%%010100025201000000"},
      {"update required 93", msg::kUpdateRequired.WithEnd(93), "%%010100055101020093"},
      {"update required 95", msg::kUpdateRequired.WithEnd(95), "%%010100055101020095"},
      {"access refused", msg::kAccessCodeRefused, "%%010100055201000000"},
      {"status", msg::kStatusAnswer, "%%010100110008020000"},
      {"echo", msg::kDelayedEchoAnswer, "%%010100110014020000"},
      {"file data", msg::kFileData.WithEnd(123), "%%010100020021020123"},
      {"forward failed", msg::kForwardFailed.WithEnd(60), "%%010100051001020060"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildAgentHeader(c.header), c.wire);
  }
}

TEST(AgentMessage, LinkSegmentStartsWhereTheTextEnds) {
  const std::string m = AgentMessageWithLink(msg::kForwardFailed, "abc", "http://x/");
  EXPECT_EQ(m, "%%010100051001020023abchttp://x/");
  // What the page reads: [start, end) is the text, the rest the link.
  EXPECT_EQ(m.substr(20, 23 - 20), "abc");
  EXPECT_EQ(m.substr(23), "http://x/");
  EXPECT_EQ(AgentMessage(msg::kStatusAnswer, "0213"), "%%0101001100080200000213");
}

}  // namespace
}  // namespace ombrel::protocol::page
