#pragma once

#include <functional>

#include "agent/agent.h"
#include "shell/desktop_window.h"
#include "shell/file_places.h"

namespace ombrel::shell {

// Chooses the concrete message handler, service control and updater for this
// platform's agent; the configuration goes to places.config_dir.
agent::AgentDeps MakeAgentDeps(const FilePlaces& places);

// The window's version check asks the updater's server through the engine's
// HTTP client; stop_agent is what its close button runs.
DesktopWindowConfig MakeDesktopWindowConfig(std::function<void()> stop_agent);

}  // namespace ombrel::shell
