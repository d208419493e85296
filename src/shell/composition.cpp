#include "shell/composition.h"

#include <memory>

#include "session/test_instance.h"
#include "tests/register.h"

namespace ombrel::shell {

agent::AgentDeps MakeAgentDeps() {
  tests::RegisterTestObjects();
  agent::AgentDeps deps;
  deps.make_handler = [] { return std::make_shared<session::QLNTestInstance>(); };
  return deps;
}

}  // namespace ombrel::shell
