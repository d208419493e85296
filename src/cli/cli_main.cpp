// ombrel-cli: one network test from a shell, through the agent's own test
// objects, with a summary or one JSON document on standard output.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/agent_log.h"
#include "cli/cli_args.h"
#include "cli/cli_outcome.h"
#include "cli/cli_run.h"
#include "platform/clock.h"
#include "platform/terminal.h"

using namespace ombrel;

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const cli::ParseResult parsed = cli::ParseArguments(args);
  if (!parsed.invocation) {
    std::fprintf(stderr, "ombrel-cli: %s\n\n%s", parsed.error.c_str(),
                 cli::HelpText(nullptr).c_str());
    return cli::kExitUsage;
  }
  const cli::Invocation& inv = *parsed.invocation;
  if (inv.help) {
    std::fputs(cli::HelpText(inv.kind).c_str(), stdout);
    return cli::kExitComplete;
  }

  // The agent's log goes nowhere: what matters here reaches the page's
  // messages. Standard output carries the summary or the document only.
  base::SetAgentLogPath("/dev/null");
  FILE* out_stream = platform::TakeStandardOutput();
  if (out_stream == nullptr) out_stream = stdout;
  const bool show_progress = platform::IsTerminal(2);
  std::mutex mutex;
  std::condition_variable changed;
  cli::OutcomeReader reader;
  bool done = false;

  cli::RunTimes times;
  times.start_unix_ms = platform::UnixTimeMs();
  std::thread runner([&] {
    cli::RunPageRequest(cli::PageQuery(inv), [&](std::string_view message) {
      std::lock_guard lock(mutex);
      reader.Add(message);
      changed.notify_all();
    });
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    std::string shown;
    while (!done) {
      changed.wait_for(lock, std::chrono::milliseconds(200));
      if (!show_progress) continue;
      const std::string line = cli::ProgressLine(reader.current(), 30);
      if (line != shown) {
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        shown = line;
      }
    }
    if (show_progress && !shown.empty()) std::fputs("\n", stderr);
  }
  runner.join();
  times.end_unix_ms = platform::UnixTimeMs();

  const cli::Outcome outcome = reader.Finish();
  const std::string out = inv.json ? cli::JsonDocument(*inv.kind, inv.server, outcome, times)
                                   : cli::HumanSummary(*inv.kind, inv.server, outcome);
  std::fputs(out.c_str(), out_stream);
  std::fflush(out_stream);
  return cli::ExitStatus(outcome);
}
