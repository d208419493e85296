#include "shell/composition.h"

namespace ombrel::shell {

agent::AgentDeps MakeAgentDeps() {
  agent::AgentDeps deps;
  return deps;
}

}  // namespace ombrel::shell
