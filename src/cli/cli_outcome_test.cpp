/*
 * Feeds OutcomeReader messages built with page::AgentMessage or the session's error builder, then
 * checks the exit status, the JSON document, the summary text and the progress line against exact
 * expected values.
 */
#include "cli/cli_outcome.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/core/handle.h"
#include "protocol/page_protocol.h"
#include "session/measurement.h"

namespace ombrel::cli {
namespace {

namespace page = protocol::page;

// Wraps a payload in the header of the given message type, so Add accepts it as an agent message.
std::string Msg(const page::AgentHeader& h, std::string_view payload) {
  return page::AgentMessage(h, payload);
}

TEST(CliOutcomeTest, ExitStatusOfEachEnding) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    int status;
    const char* state;
  };
  // "Speed test created" has no agent header and is skipped. A run with only progress is failed by
  // Finish. Unreachable and DNS errors exit with kExitUsage while their state is still "failed".
  const Case cases[] = {
      {"complete",
       {"Speed test created", Msg(page::msg::kComplete, "100&dir=d&bw=9000"),
        Msg(page::msg::kReportIds, "&repid=42")},
       kExitComplete,
       "complete"},
      {"engine error",
       {session::CQLNTest::BuildErrorMessage(engine::kErrServerBusy)},
       kExitFailed,
       "failed"},
      {"invalid parameter",
       {session::CQLNTest::BuildErrorMessage(engine::kErrInvalidParameter)},
       kExitFailed,
       "failed"},
      {"unreachable",
       {session::CQLNTest::BuildErrorMessage(engine::kErrServerUnreachable)},
       kExitUsage,
       "failed"},
      {"name not resolved",
       {session::CQLNTest::BuildErrorMessage(engine::kErrDnsFailed)},
       kExitUsage,
       "failed"},
      {"no result at all", {Msg(page::msg::kProgress, "050")}, kExitFailed, "failed"},
  };
  for (const Case& c : cases) {
    OutcomeReader reader;
    for (const std::string& m : c.messages) reader.Add(m);
    const Outcome o = reader.Finish();
    EXPECT_EQ(ExitStatus(o), c.status) << c.name;
    const auto doc =
        nlohmann::json::parse(JsonDocument(*FindKind("speed"), "h:1", o, {1000, 2500}));
    EXPECT_EQ(doc["state"], c.state) << c.name;
    EXPECT_EQ(doc["duration_ms"], 1500);
    // The error is null exactly when the run completed.
    EXPECT_EQ(doc["error"].is_null(), c.status == kExitComplete) << c.name;
  }
}

TEST(CliOutcomeTest, FiguresCarryTheirUnitsAndRawFieldsStayEscaped) {
  OutcomeReader reader;
  // The \x01 and \xff bytes are not valid UTF-8. The replace handler still yields a string that
  // parses, and lrtt=error becomes a null figure.
  reader.Add(Msg(page::msg::kComplete, "100&dir=u&bw=12345&qos=98.5&lrtt=error&odd=\"q\x01\xff"));
  // -1 is dropped by Add, so report_id stays null.
  reader.Add(Msg(page::msg::kReportIds, "&repid=-1"));
  const Outcome o = reader.Finish();
  const auto doc = nlohmann::json::parse(JsonDocument(*FindKind("speed"), "h:1", o, {0, 1}));
  const auto& r = doc["results"][0];
  EXPECT_EQ(r["direction"], "upload");
  EXPECT_EQ(r["figures"]["throughput_kbps"], 12345);
  EXPECT_EQ(r["figures"]["qos_percent"], 98.5);
  EXPECT_TRUE(r["figures"]["loaded_rtt_ms"].is_null());
  EXPECT_TRUE(r["fields"]["odd"].is_string());
  EXPECT_TRUE(doc["report_id"].is_null()) << "-1 is no stored report";
  // A start of 0 ms is the epoch itself.
  EXPECT_EQ(doc["start_time"], "1970-01-01T00:00:00.000Z");
}

TEST(CliOutcomeTest, SummaryListsTheFirewallsVerdictsAndTheReport) {
  OutcomeReader reader;
  // There is no "dir", so no direction line is printed. The empty "bp" prints nothing, and popen
  // and pblock come out through the firewall kind's figure labels.
  reader.Add(Msg(page::msg::kComplete, "op=80:TCP;53:UDP&bp=&popen=2&pblock=0"));
  reader.Add(Msg(page::msg::kReportIds, "&repid=7"));
  EXPECT_EQ(HumanSummary(*FindKind("firewall"), "h:1", reader.Finish()),
            "firewall test against h:1: complete\n"
            "    open ports: 2\n"
            "    blocked ports: 0\n"
            "    open: 80:TCP;53:UDP\n"
            "  report id: 7\n");
}

TEST(CliOutcomeTest, ProgressLineShowsPercentAndCurrentRate) {
  OutcomeReader reader;
  reader.Add(Msg(page::msg::kProgress, "045&cbw=93400&d=d"));
  const std::string line = ProgressLine(reader.current(), 10);
  // 45 of 10 cells fill 4, and 93400 kbit/s shows as 93.4 Mbit/s.
  EXPECT_EQ(line, "[####......]  45%  93.4 Mbit/s download");
}

}  // namespace
}  // namespace ombrel::cli
