#pragma once

// What a run told its page, read back into figures: the agent's messages of
// one test in, the JSON document, the summary for a person, the progress
// line and the exit status out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_kinds.h"

namespace ombrel::cli {

// Exit statuses of the program.
inline constexpr int kExitComplete = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct Outcome {
  // One per result message (a direction, or the whole test), each key and
  // value as the page got them.
  std::vector<std::vector<std::pair<std::string, std::string>>> results;
  std::vector<int64_t> report_ids;  // stored reports (none: -1 is not kept)
  bool failed = false;
  bool unreachable = false;
  std::string error;
  int percent = 0;
  std::string progress_detail;  // the last progress message's text after its percent
};

class OutcomeReader {
 public:
  // One agent message, as the page would have got it. Texts that are no
  // agent message (the kind's creation line) are passed over.
  void Add(std::string_view message);
  // Call once the test has ended: a test that gave no result has failed.
  Outcome Finish();
  const Outcome& current() const { return outcome_; }

 private:
  Outcome outcome_;
  bool completed_ = false;
};

struct RunTimes {
  int64_t start_unix_ms = 0;
  int64_t end_unix_ms = 0;
};

int ExitStatus(const Outcome& outcome);
std::string JsonDocument(const KindSpec& kind, const std::string& server, const Outcome& outcome,
                         const RunTimes& times);
std::string HumanSummary(const KindSpec& kind, const std::string& server, const Outcome& outcome);
// One line for a terminal: a bar, the percent and the current figure.
std::string ProgressLine(const Outcome& outcome, int width);
// "2026-12-14T01:02:03.456Z".
std::string UtcStamp(int64_t unix_ms);

}  // namespace ombrel::cli
