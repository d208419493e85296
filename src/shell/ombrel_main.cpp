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
#include "platform/instance_lock.h"
#include "platform/signals.h"
#include "shell/composition.h"
#include "shell/file_places.h"
#include "shell/single_instance.h"

int main(int argc, char** argv) {
  using namespace ombrel;
  platform::BlockTerminationSignals();
  std::vector<std::string> args(argv, argv + argc);

  const shell::FilePlaces places = shell::ResolveFilePlaces();
  const std::string log_path = places.log_dir + "/log.txt";

  // A second start must not empty the running instance's log, so this first
  // look at the options writes its lines nowhere; the agent thread parses
  // them again into the real log once this process is known to run.
  base::SetAgentLogPath("/dev/null");
  agent::AgentSettings& settings = agent::Settings();
  const agent::ParseOutcome outcome = agent::ParseCommandLine(args, settings);
  if (outcome == agent::ParseOutcome::kShowUsageAndExit) {
    base::SetAgentLogPath(log_path);
    settings = agent::AgentSettings();
    agent::ParseCommandLine(args, settings);
    agent::PrintUsage(settings);
    return 0;
  }

  // Service requests do not start the agent, so they may run beside it.
  const bool service_request = settings.InstallRequested || settings.UninstallRequested;
  platform::InstanceLock instance_lock;
  shell::InstanceCheck check = shell::InstanceCheck::kOnlyInstance;
  if (!service_request) check = shell::CheckInstanceExists(settings.WebServerPort, &instance_lock);
  if (check == shell::InstanceCheck::kAlreadyRunning) {
    if (!settings.QuietMode) base::ConsolePrintf("%s", shell::kAlreadyRunningText);
    return 0;
  }
  base::SetAgentLogPath(log_path);
  if (check == shell::InstanceCheck::kUnknown)
    base::AgentLogPrintf("CheckInstanceExists: no lock could be taken, running without one\n");

  settings.NoConsole = true;
  agent::SetAgentDeps(shell::MakeAgentDeps(places));

  std::thread agent_thread([args] { agent::AgentThreadMain(args); });
  if (service_request) {
    agent_thread.join();
    return 0;
  }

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
