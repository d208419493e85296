#include "shell/single_instance.h"

#include "base/agent_log.h"
#include "platform/process.h"
#include "platform/user_dirs.h"

namespace ombrel::shell {

using base::AgentLogPrintf;

std::string InstanceLockPath(const std::string& runtime_dir, int port) {
  return runtime_dir + "/ombrel-" + std::to_string(port) + ".lock";
}

InstanceCheck CheckInstanceExists(int port, platform::InstanceLock* lock) {
  const std::string dir = platform::UserRuntimeDir();
  if (dir.empty()) {
    AgentLogPrintf("CheckInstanceExists: no runtime folder for the lock\n");
    return InstanceCheck::kUnknown;
  }
  int error = 0;
  *lock = platform::InstanceLock::Acquire(InstanceLockPath(dir, port), &error);
  switch (lock->state()) {
    case platform::InstanceLock::State::kAcquired:
      AgentLogPrintf("CheckInstanceExists: Created new lock, we are the only instance\n");
      return InstanceCheck::kOnlyInstance;
    case platform::InstanceLock::State::kHeldElsewhere:
      return InstanceCheck::kAlreadyRunning;
    case platform::InstanceLock::State::kFailed:
      break;
  }
  AgentLogPrintf("CheckInstanceExists: lock failed, error=%d\n", error);
  return InstanceCheck::kUnknown;
}

}  // namespace ombrel::shell
