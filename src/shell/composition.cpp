#include "shell/composition.h"

#include <memory>

#include "measurements/register.h"
#include "session/page_commands.h"
#include "shell/hosts_file.h"

namespace ombrel::shell {

agent::AgentDeps MakeAgentDeps() {
  measurements::RegisterTestObjects();
  agent::AgentDeps deps;
  deps.make_handler = [] { return std::make_shared<session::QLNTestInstance>(); };
  deps.update_hosts_file = [] { UpdateHostsFile(); };
  return deps;
}

}  // namespace ombrel::shell
