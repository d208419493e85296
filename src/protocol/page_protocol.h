#pragma once

// The text messages between the test page and the agent, as both ends read
// them. Every message is one WebSocket text frame: the agent's start with "%%",
// the page's with "!!", then an 18-digit header:
//
//   0-1 prefix | 2-3 class | 4-5 "01" | 6-7 "00" | 8-11 code | 12-13 qualifier
//   (the command group in page messages) | 14-16 start | 17-19 end | payload
//
// The first text segment is [start, end) of the whole message, the second runs
// from end to the end of the message. The names here mirror the demo page's
// web/js/agent-protocol.js, so either side can be read against the other.

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel::protocol::page {

inline constexpr std::string_view kAgentPrefix = "%%";
inline constexpr std::string_view kPagePrefix = "!!";
inline constexpr size_t kHeaderLength = 20;
// The protocol version the agent names when it permits a site.
inline constexpr std::string_view kPermittedVersion = "v=516";

// Command groups of the page's messages (positions 12-13).
namespace group {
inline constexpr std::string_view kStatus = "08";
inline constexpr std::string_view kVersion = "09";
inline constexpr std::string_view kSitePermission = "10";
inline constexpr std::string_view kForward = "11";
inline constexpr std::string_view kTest = "12";
inline constexpr std::string_view kTestFile = "13";
inline constexpr std::string_view kDelayedEcho = "14";
inline constexpr std::string_view kSiteAnswer = "15";
inline constexpr std::string_view kEncodedForward = "16";
inline constexpr std::string_view kAgentVersion = "99";
}  // namespace group

// Codes of the version and update exchange (group "09").
namespace version_code {
inline constexpr int kAccessCode = 248;
inline constexpr int kNegotiate = 249;
inline constexpr int kUpdateNow = 250;
inline constexpr int kContinueWithoutUpdate = 550;
}  // namespace version_code

// Engine states as the page sees them in progress and status messages.
enum class EngineState : int {
  kInvalid = 0,
  kInitialising = 1,
  kConnecting = 2,
  kWaitingForServer = 3,
  kTesting = 4,
  kSendingReport = 6,
  kComplete = 7,
  kFailed = 8,
  kTerminated = 9,
};

// The two-character codes the status answer carries: which kind of
// measurement is on (kind) and where the agent is (status).
namespace kind_code {
inline constexpr std::string_view kNone = "00";
inline constexpr std::string_view kVoip = "01";
inline constexpr std::string_view kSpeed = "02";
inline constexpr std::string_view kRoute = "03";
inline constexpr std::string_view kCapacity = "07";
inline constexpr std::string_view kFirewall = "12";
inline constexpr std::string_view kEfficiency = "16";
inline constexpr std::string_view kDhcp = "17";
}  // namespace kind_code

namespace status_code {
inline constexpr std::string_view kIdle = "00";
inline constexpr std::string_view kVersionAsked = "01";
inline constexpr std::string_view kUpdateAccepted = "02";
inline constexpr std::string_view kUpdateImpossible = "03";
inline constexpr std::string_view kUpdateNotNeeded = "04";
inline constexpr std::string_view kTesting = "04";
inline constexpr std::string_view kSendingReport = "06";
inline constexpr std::string_view kComplete = "07";
inline constexpr std::string_view kFailed = "08";
inline constexpr std::string_view kTerminated = "09";
inline constexpr std::string_view kPermissionAsked = "10";
inline constexpr std::string_view kFetchingBinary = "11";
inline constexpr std::string_view kFetchingConfiguration = "12";
inline constexpr std::string_view kTestAccepted = "13";
}  // namespace status_code

// The header of an agent message. `end` 0 means the first segment runs to the
// end of the message; offsets of 1000 or more keep all their digits.
struct AgentHeader {
  int message_class = 1;
  int code = 0;
  int qualifier = 0;
  int start = 0;
  int end = 0;

  // The same header with another end offset, for messages whose first segment
  // is counted from their text.
  constexpr AgentHeader WithEnd(int new_end) const {
    AgentHeader h = *this;
    h.end = new_end;
    return h;
  }
};

// The agent's messages, by meaning. The start and end offsets are part of
// what the page has always been sent; some end offsets are fixed numbers that
// the page relies on, so they stay as they are.
namespace msg {
// Measurement life.
inline constexpr AgentHeader kStarted{1, 101, 0, 20, 0};
inline constexpr AgentHeader kStateInitialising{1, 101, 0, 0, 0};
inline constexpr AgentHeader kStateConnecting{1, 102, 0, 0, 0};
inline constexpr AgentHeader kStateWaitingForServer{1, 103, 0, 0, 0};
inline constexpr AgentHeader kProgress{1, 104, 1, 20, 23};
inline constexpr AgentHeader kComplete{1, 107, 1, 20, 0};
inline constexpr AgentHeader kNoReport{1, 120, 1, 20, 0};
inline constexpr AgentHeader kUnknownTestType{1, 102, 1, 20, 0};
inline constexpr AgentHeader kReportIds{3, 120, 1, 20, 0};
inline constexpr AgentHeader kReportIdsMore{2, 120, 1, 20, 0};
inline constexpr AgentHeader kAudit{1, 150, 1, 20, 0};
inline constexpr AgentHeader kError{1, 400, 1, 20, 0};
inline constexpr AgentHeader kFailed{1, 500, 1, 20, 0};
inline constexpr AgentHeader kNotice{1, 201, 1, 20, 0};
// A measurement of two directions has ended one and goes on with the next.
inline constexpr AgentHeader kAnotherFollows{1, 101, 1, 20, 0};
// Site permission.
inline constexpr AgentHeader kSitePermitted{1, 200, 1, 20, 0};
inline constexpr AgentHeader kSitePermittedWithSession{1, 201, 1, 20, 0};
inline constexpr AgentHeader kSiteNotPermitted{1, 502, 1, 20, 167};
inline constexpr AgentHeader kTestLimitReached{1, 503, 1, 20, 143};
inline constexpr AgentHeader kPermissionFetchRefused{1, 504, 1, 20, 155};
inline constexpr AgentHeader kUnknownSiteAnswer{1, 504, 1, 20, 0};
inline constexpr AgentHeader kSiteAnswerMismatch{1, 505, 1, 20, 155};
// Version and update.
inline constexpr AgentHeader kVersionAnswer{3, 249, 1, 20, 0};
inline constexpr AgentHeader kAgentVersionAnswer{1, 999, 1, 20, 0};
inline constexpr AgentHeader kUpdateOffered{1, 250, 1, 20, 0};
inline constexpr AgentHeader kNoUpdateNeeded{1, 251, 1, 20, 0};
inline constexpr AgentHeader kProceed{1, 251, 1, 0, 0};
inline constexpr AgentHeader kUpdateAccepted{1, 252, 1, 0, 0};
inline constexpr AgentHeader kUpdateRequired{1, 551, 1, 20, 0};
inline constexpr AgentHeader kAccessCodeRefused{1, 552, 1, 0, 0};
// Answers to page requests.
inline constexpr AgentHeader kStatusAnswer{1, 1100, 8, 20, 0};
inline constexpr AgentHeader kDelayedEchoAnswer{1, 1100, 14, 20, 0};
inline constexpr AgentHeader kFileData{1, 200, 21, 20, 0};
inline constexpr AgentHeader kForwardFailed{1, 510, 1, 20, 0};
}  // namespace msg

// "%%" + class + "01" + "00" + code (4 digits) + qualifier + start (3) + end (3).
// Numbers wider than their field keep all their digits.
std::string BuildAgentHeader(int message_class, int code, int qualifier, int start, int end);
std::string BuildAgentHeader(const AgentHeader& header);

// The one way to build an agent message: its header, then the payload.
std::string AgentMessage(const AgentHeader& header, std::string_view payload = {});

// A message of two segments whose end offset is counted from the first: the
// page shows `text` and, for notices with a help link, links `link`.
std::string AgentMessageWithLink(const AgentHeader& header, std::string_view text,
                                 std::string_view link);

}  // namespace ombrel::protocol::page
