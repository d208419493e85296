#pragma once

#include "agent/agent.h"

namespace ombrel::shell {

// Chooses the concrete message handler, service control and updater for this
// platform's agent.
agent::AgentDeps MakeAgentDeps();

}  // namespace ombrel::shell
