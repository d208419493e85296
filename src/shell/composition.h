#pragma once

#include <functional>
#include <memory>

#include "agent/agent.h"
#include "shell/desktop_window.h"
#include "shell/file_places.h"
#include "shell/update_gate.h"

namespace ombrel::shell {

// Chooses the concrete message handler, service control and updater for this
// platform's agent; the configuration goes to places.config_dir. A page's
// install request goes through `gate`, which the window answers.
agent::AgentDeps MakeAgentDeps(const FilePlaces& places, std::shared_ptr<UpdateGate> gate);

// The window's version check asks the updater's server through the engine's
// HTTP client; stop_agent is what its close button runs; the window asks
// the user the questions of `gate` while it is open.
DesktopWindowConfig MakeDesktopWindowConfig(std::function<void()> stop_agent,
                                            std::shared_ptr<UpdateGate> gate);

// "ombrel update": checks the update server, and downloads, verifies and
// installs a newer program as the window's confirmation would, saying what it
// did on standard output. The exit code: 0 when the newest version is
// installed now or already was, 1 otherwise.
int RunUpdateCommand(const FilePlaces& places);

}  // namespace ombrel::shell
