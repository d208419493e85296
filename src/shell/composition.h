#pragma once

#include "agent/agent.h"
#include "shell/file_places.h"

namespace ombrel::shell {

// Chooses the concrete message handler, service control and updater for this
// platform's agent; the configuration goes to places.config_dir.
agent::AgentDeps MakeAgentDeps(const FilePlaces& places);

}  // namespace ombrel::shell
