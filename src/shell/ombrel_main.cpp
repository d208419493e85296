// Process entry of the agent on the desktop: it parses the options, makes sure
// only one agent serves the port, starts the agent thread and then shows the
// window that keeps it running, or, without a display, waits for the user (or
// the session manager) to end the program.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/agent_log.h"
#include "platform/desktop_gui.h"
#include "platform/instance_lock.h"
#include "platform/signals.h"
#include "shell/composition.h"
#include "shell/desktop_window.h"
#include "shell/file_places.h"
#include "shell/single_instance.h"

namespace {

// Stopping must not keep the user waiting: whatever is still finishing after
// a moment is cut off with the process. The window's button and the end of
// the program may both ask; the agent is stopped once.
class AgentStopper {
 public:
  bool Stop() {
    std::call_once(once_, [this] {
      done_ = std::async(std::launch::async, [] {
                ombrel::agent::StopSoftwareAgent();
                ombrel::agent::RequestAgentExit();
              }).share();
    });
    return done_.wait_for(std::chrono::milliseconds(900)) == std::future_status::ready;
  }

 private:
  std::once_flag once_;
  std::shared_future<void> done_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrel;
  platform::BlockTerminationSignals();
  std::vector<std::string> args(argv, argv + argc);

  const shell::FilePlaces places = shell::ResolveFilePlaces();
  // Installing a newer program is the user's own command: it starts no agent
  // and may run beside one.
  if (args.size() == 2 && args[1] == "update") return shell::RunUpdateCommand(places);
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

  // Service requests do not start the agent, so they may run beside it, and
  // they answer on the terminal only.
  const bool service_request = settings.InstallRequested || settings.UninstallRequested;
  std::string no_window;
  std::unique_ptr<platform::DesktopGui> gui;
  if (!service_request && !settings.NoGui) gui = platform::OpenDesktopGui(&no_window);
  platform::InstanceLock instance_lock;
  shell::InstanceCheck check = shell::InstanceCheck::kOnlyInstance;
  if (!service_request) check = shell::CheckInstanceExists(settings.WebServerPort, &instance_lock);
  if (check == shell::InstanceCheck::kAlreadyRunning) {
    if (settings.QuietMode) return 0;
    if (!gui) {
      base::ConsolePrintf("%s", shell::kAlreadyRunningText);
      return 0;
    }
    // A signal closes the dialog as its button would.
    std::thread signal_waiter([&gui] {
      platform::WaitForTerminationSignal();
      gui->CloseWindows();
    });
    shell::ShowAlreadyRunningDialog(*gui);
    platform::WakeTerminationWait();
    signal_waiter.join();
    return 0;
  }
  base::SetAgentLogPath(log_path);
  if (check == shell::InstanceCheck::kUnknown)
    base::AgentLogPrintf("CheckInstanceExists: no lock could be taken, running without one\n");
  if (!gui && !settings.NoGui && !service_request) base::AgentLogPrintf("%s", no_window.c_str());

  settings.NoConsole = true;
  auto update_gate = std::make_shared<shell::UpdateGate>();
  agent::SetAgentDeps(shell::MakeAgentDeps(places, update_gate));

  std::thread agent_thread([args] { agent::AgentThreadMain(args); });
  if (service_request) {
    agent_thread.join();
    return 0;
  }

  AgentStopper stopper;
  if (gui) {
    // A signal closes the window as its button would.
    std::thread signal_waiter([&gui] {
      platform::WaitForTerminationSignal();
      gui->CloseWindows();
    });
    // The window shows what the agent says once it runs.
    agent::WaitForAgentStart(2000);
    shell::DesktopWindow window(
        *gui, shell::MakeDesktopWindowConfig([&stopper] { stopper.Stop(); }, update_gate));
    window.Run();
    const bool clean = stopper.Stop();
    platform::WakeTerminationWait();
    signal_waiter.join();
    if (clean) agent_thread.join();
    // A version check still waiting for its server ends with the process.
    platform::ExitProcessNow(0);
  }

  platform::WaitForTerminationSignal();
  if (stopper.Stop()) agent_thread.join();
  platform::ExitProcessNow(0);
}
