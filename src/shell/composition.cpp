#include "shell/composition.h"

#include <memory>

#include "session/test_instance.h"

#if __has_include("tests/register.h")
#include "tests/register.h"
#define OMBREL_HAVE_TEST_OBJECTS 1
#endif

namespace ombrel::shell {

agent::AgentDeps MakeAgentDeps() {
#ifdef OMBREL_HAVE_TEST_OBJECTS
  tests::RegisterTestObjects();
#endif
  agent::AgentDeps deps;
  deps.make_handler = [] { return std::make_shared<session::QLNTestInstance>(); };
  return deps;
}

}  // namespace ombrel::shell
