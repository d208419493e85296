// Process entry of the agent on a desktop without the agent's own window: it
// does what the window shell does before its window exists, then waits for the
// user (or the session manager) to end the program.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/agent_log.h"
#include "platform/signals.h"
#include "shell/composition.h"

int main(int argc, char** argv) {
  using namespace ombrel;
  platform::BlockTerminationSignals();
  std::vector<std::string> args(argv, argv + argc);

  agent::AgentSettings& settings = agent::Settings();
  if (agent::ParseCommandLine(args, settings) == agent::ParseOutcome::kShowUsageAndExit) {
    agent::PrintUsage(settings);
    return 0;
  }
  settings.NoConsole = true;
  agent::SetAgentDeps(shell::MakeAgentDeps());

  std::thread agent_thread([args] { agent::AgentThreadMain(args); });

  platform::WaitForTerminationSignal();
  // Stopping must not keep the user waiting: whatever is still finishing after
  // a second is cut off with the process.
  auto stopped = std::async(std::launch::async, [] {
    agent::StopSoftwareAgent();
    agent::RequestAgentExit();
  });
  bool clean = stopped.wait_for(std::chrono::milliseconds(900)) == std::future_status::ready;
  if (clean) agent_thread.join();
  platform::ExitProcessNow(0);
}
