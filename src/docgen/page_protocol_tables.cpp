/*
 * Builds each Markdown table of the page protocol document from the constants and functions the
 * agent speaks with, and splices the tables into the document. Most tables feed rows into
 * TwoColumns. AgentMessages and Errors format their cells from calls into the protocol and session
 * code. PageProtocolTables pairs each table with its marker name. FillDocument walks the document
 * from marker to marker. It copies the prose between blocks unchanged, drops each block's old
 * content and inserts the named table. Running it on its own output gives the same text back.
 */
#include "docgen/page_protocol_tables.h"

#include "engine/core/handle.h"
#include "protocol/page_protocol.h"
#include "protocol/version.h"
#include "session/measurement.h"

namespace ombrel::docgen {
namespace {

namespace page = protocol::page;

// Backticks make Markdown show codes and headers as literal text.
std::string Code(std::string_view text) {
  return "`" + std::string(text) + "`";
}

// A key and its meaning, both already formatted as the cell should read.
struct Row {
  std::string key;
  std::string meaning;
};

std::string TwoColumns(std::string_view left, std::string_view right,
                       std::initializer_list<Row> rows) {
  // The header and the "|---|---|" separator come first; every row ends in a newline, so the whole
  // text ends in one, as Table expects.
  std::string t = "| " + std::string(left) + " | " + std::string(right) + " |\n|---|---|\n";
  for (const Row& r : rows) t += "| " + r.key + " | " + r.meaning + " |\n";
  return t;
}

// The keys come from the constants the agent checks, so a changed constant shows up here; the
// meanings are written in this file and must be kept in step by hand.
std::string Groups() {
  return TwoColumns(
      "Group", "Command",
      {
          {Code(page::group::kStatus), "status: which kind runs and where the agent is"},
          {Code(page::group::kVersion), "version and update negotiation (codes below)"},
          {Code(page::group::kSitePermission), "site permission: the first command of every page"},
          {Code(page::group::kForward), "forward a GET to the page's own site"},
          {Code(page::group::kTest),
           "run a test: the payload is its query (`testtype=...&testto=...`)"},
          {Code(page::group::kTestFile), "send the agent's test file"},
          {Code(page::group::kDelayedEcho), "echo the payload after a delay"},
          {Code(page::group::kSiteAnswer), "the page's answer to the site check"},
          {Code(page::group::kEncodedForward), "forward with an encoded address"},
          {Code(page::group::kAgentVersion), "the agent's version"},
      });
}

// Version codes are numbers, so they are printed plainly rather than with Code.
std::string VersionCodes() {
  return TwoColumns(
      "Code", "Meaning",
      {
          {std::to_string(page::version_code::kAccessCode), "the page's access code"},
          {std::to_string(page::version_code::kNegotiate),
           "the range of versions the page accepts"},
          {std::to_string(page::version_code::kUpdateNow), "the page asks for the update"},
          {std::to_string(page::version_code::kContinueWithoutUpdate),
           "the page goes on without the update"},
      });
}

// Each enum is cast to int so the table shows the number itself rather than a name.
std::string States() {
  using S = page::EngineState;
  return TwoColumns(
      "State", "Meaning",
      {
          {std::to_string(static_cast<int>(S::kInvalid)), "invalid (no test)"},
          {std::to_string(static_cast<int>(S::kInitialising)), "initialising"},
          {std::to_string(static_cast<int>(S::kConnecting)), "connecting"},
          {std::to_string(static_cast<int>(S::kWaitingForServer)), "waiting for the server"},
          {std::to_string(static_cast<int>(S::kTesting)), "testing"},
          {std::to_string(static_cast<int>(S::kSendingReport)), "sending the report"},
          {std::to_string(static_cast<int>(S::kComplete)), "complete"},
          {std::to_string(static_cast<int>(S::kFailed)), "failed"},
          {std::to_string(static_cast<int>(S::kTerminated)), "terminated"},
      });
}

std::string KindCodes() {
  return TwoColumns("Kind code", "Test type",
                    {
                        {Code(page::kind_code::kNone), "none"},
                        {Code(page::kind_code::kVoip), "voip"},
                        {Code(page::kind_code::kSpeed), "speed"},
                        {Code(page::kind_code::kRoute), "route"},
                        {Code(page::kind_code::kCapacity), "capacity"},
                        {Code(page::kind_code::kFirewall), "firewall"},
                        {Code(page::kind_code::kEfficiency), "efficiency"},
                        {Code(page::kind_code::kDhcp), "dhcp"},
                    });
}

std::string StatusCodes() {
  namespace s = page::status_code;
  // The kind code table above and this one quote the string constants in backticks, since the page
  // sees those exact characters.
  return TwoColumns("Status code", "Meaning",
                    {
                        {Code(s::kIdle), "idle"},
                        {Code(s::kVersionAsked), "the version was asked for"},
                        {Code(s::kUpdateAccepted), "an update was accepted"},
                        {Code(s::kUpdateImpossible), "no update is possible"},
                        {Code(s::kUpdateNotNeeded), "no update is needed (while no test runs)"},
                        {Code(s::kTesting), "a test runs"},
                        {Code(s::kSendingReport), "the report is being sent"},
                        {Code(s::kComplete), "the test completed"},
                        {Code(s::kFailed), "the test failed"},
                        {Code(s::kTerminated), "the test was terminated"},
                        {Code(s::kPermissionAsked), "the site permission was asked for"},
                        {Code(s::kFetchingBinary), "fetching a file"},
                        {Code(s::kFetchingConfiguration), "fetching the configuration"},
                        {Code(s::kTestAccepted), "the test was accepted"},
                    });
}

std::string AgentMessages() {
  // This Row shadows the file-level one, since a message needs its header parts and a name as well
  // as a meaning.
  struct Row {
    page::AgentHeader header;
    const char* name;
    const char* meaning;
  };
  namespace m = page::msg;
  const Row rows[] = {
      {m::kStarted, "started", "the test started; the kind's start text follows"},
      {m::kStateInitialising, "initialising", "engine state 1"},
      {m::kStateConnecting, "connecting", "engine state 2"},
      {m::kStateWaitingForServer, "waiting", "engine state 3"},
      {m::kProgress, "progress", "percent (3 digits), then the kind's progress items"},
      {m::kComplete, "result", "a result: \"100\" or nothing, then `&key=value` items"},
      {m::kAnotherFollows, "next direction", "a second direction follows"},
      {m::kNoReport, "no report", "an empty or unknown test: nothing is stored"},
      {m::kUnknownTestType, "unknown test type", "the test type is not known"},
      {m::kReportIds, "report ids", "`&repid=N` (and `gid`, `ct`, `pxy` with a group)"},
      {m::kReportIdsMore, "report ids, more follow", "as above, another message follows"},
      {m::kAudit, "audit", "`&ad=` and the test's audit text"},
      {m::kError, "error", "the test failed: its text (see Errors)"},
      {m::kFailed, "failure", "the test failed: its text (see Errors)"},
      {m::kNotice, "notice", "a notice to show, such as an unreachable server"},
      {m::kSitePermitted, "site permitted", "the site may test"},
      {m::kSitePermittedWithSession, "site permitted, session",
       "the site may test; with a session id"},
      {m::kSiteNotPermitted, "refused by the site",
       "the site's check answered that it does not permit the page: text and help link"},
      {m::kTestLimitReached, "test limit",
       "the site's check answered that its test limit is reached: text and help link"},
      {m::kPermissionFetchRefused, "fetch refused", "the site refused a forwarded fetch (403)"},
      {m::kUnknownSiteAnswer, "unknown site answer",
       "the site's check gave an answer the agent does not know"},
      {m::kSiteAnswerMismatch, "not permitted",
       "the page may not do this (no consent, no valid answer of its site, a refused request): "
       "text and help link"},
      {m::kVersionAnswer, "version answer", "the agent's answer to group 09"},
      {m::kAgentVersionAnswer, "agent version", "the agent's answer to group 99"},
      {m::kUpdateOffered, "update offered", "a newer version is available"},
      {m::kNoUpdateNeeded, "no update needed", "the agent's version is accepted"},
      {m::kProceed, "proceed", "the page may go on"},
      {m::kUpdateAccepted, "update accepted", "the update will be asked of the user"},
      {m::kUpdateRequired, "update required", "the page accepts no older version"},
      {m::kAccessCodeRefused, "access code refused", "the access code is wrong"},
      {m::kStatusAnswer, "status answer", "answer to group 08: kind code, status code"},
      {m::kDelayedEchoAnswer, "delayed echo", "answer to group 14"},
      {m::kFileData, "file data", "answer to group 13"},
      {m::kForwardFailed, "forward failed", "a forwarded fetch failed"},
  };
  // The Header column shows the exact text that BuildAgentHeader produces; the next five columns
  // split out the parts it is built from.
  std::string t =
      "| Header | Class | Code | Qualifier | Start | End | Message | Payload |\n"
      "|---|---|---|---|---|---|---|---|\n";
  for (const Row& r : rows) {
    const page::AgentHeader& h = r.header;
    // Each numeric part is printed in decimal.
    t += "| " + Code(page::BuildAgentHeader(h)) + " | " + std::to_string(h.message_class) + " | " +
         std::to_string(h.code) + " | " + std::to_string(h.qualifier) + " | " +
         std::to_string(h.start) + " | " + std::to_string(h.end) + " | " + r.name + " | " +
         r.meaning + " |\n";
  }
  return t;
}

std::string Errors() {
  // Each engine error listed here gets one row, in this order.
  const int codes[] = {engine::kErrTestBusy,
                       engine::kErrInvalidHandle,
                       engine::kErrNoResource,
                       engine::kErrServerUnreachable,
                       engine::kErrSocketOpen,
                       engine::kErrNoData,
                       engine::kErrInsufficientBandwidth,
                       engine::kErrMaxBandwidthReached,
                       engine::kErrTerminated,
                       engine::kErrServerBusy,
                       engine::kErrDnsFailed,
                       engine::kErrInvalidParameter,
                       engine::kErrFileAccess,
                       engine::kErrNotSupported,
                       engine::kErrThreadStart,
                       engine::kErrForbidden};
  std::string t = "| Engine error | Message header | Text |\n|---|---|---|\n";
  for (int code : codes) {
    // The message's first kHeaderLength characters are its header; the rest is the text shown
    // under the Text column.
    const std::string message = session::CQLNTest::BuildErrorMessage(code);
    t += "| " + std::to_string(code) + " | " + Code(message.substr(0, page::kHeaderLength)) +
         " | " + message.substr(page::kHeaderLength) + " |\n";
  }
  return t;
}

std::string Version() {
  // Unlike the other tables, the rows here are assembled directly, because each value has its own
  // type and format.
  std::string t = "| Item | Value |\n|---|---|\n";
  t += "| agent version | " + std::string(protocol::kVersionText) + " (build " +
       std::to_string(protocol::kVersionBuild) + ", number " +
       std::to_string(protocol::kVersionNumber) + ") |\n";
  t += "| protocol version named on permission | " + Code(page::kPermittedVersion) + " |\n";
  t += "| agent message prefix | " + Code(page::kAgentPrefix) + " |\n";
  t += "| page message prefix | " + Code(page::kPagePrefix) + " |\n";
  t += "| header length | " + std::to_string(page::kHeaderLength) + " |\n";
  return t;
}

}  // namespace

// The names must match the markers in the document; a marker whose name is not here leaves its
// block empty and is reported by FillDocument.
std::vector<Table> PageProtocolTables() {
  return {
      {"groups", Groups()},
      {"version-codes", VersionCodes()},
      {"states", States()},
      {"kind-codes", KindCodes()},
      {"status-codes", StatusCodes()},
      {"agent-messages", AgentMessages()},
      {"errors", Errors()},
      {"version", Version()},
  };
}

std::string FillDocument(std::string_view document, const std::vector<Table>& tables,
                         std::string* unknown) {
  constexpr std::string_view kOpen = "<!-- generated:";
  constexpr std::string_view kClose = "<!-- end generated -->";
  std::string out;
  size_t pos = 0;
  while (true) {
    // The search starts at pos, which is past the last closing marker, so each block is handled
    // once.
    const size_t open = document.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    // The first " -->" after the opening marker ends it and bounds the name.
    const size_t name_end = document.find(" -->", open);
    const size_t close = document.find(kClose, open);
    // An opening marker with no end or no closing marker stops the walk; the final append then
    // copies the rest of the document, that marker included, unchanged.
    if (name_end == std::string_view::npos || close == std::string_view::npos) break;
    // The name lies between "generated:" and " -->", so "<!-- generated:a -->" gives "a".
    const std::string name(document.substr(open + kOpen.size(), name_end - open - kOpen.size()));
    const Table* table = nullptr;
    for (const Table& t : tables) {
      // With duplicate names, the last matching table wins.
      if (t.name == name) table = &t;
    }
    if (table == nullptr) {
      // Only the most recent unknown name is kept, and the block is still rewritten as an empty
      // one. In the test, "| C |" disappears and "c" is reported.
      if (unknown != nullptr) *unknown = name;
      table = nullptr;
    }
    // This copies the prose since the last block plus the opening marker through its " -->", which
    // is four characters.
    out += document.substr(pos, name_end + 4 - pos);
    // The table text ends in its own newline, so the closing marker starts a line: "<!--
    // generated:a -->\n| A |\n<!-- end generated -->".
    out += "\n";
    if (table != nullptr) out += table->text;
    out += kClose;
    // Everything between the markers, old closing marker included, is skipped; what follows, such
    // as "\ny\n", is copied on the next round or by the final append.
    pos = close + kClose.size();
  }
  out += document.substr(pos);
  return out;
}

}  // namespace ombrel::docgen
