#include "shell/single_instance.h"

#include "platform/process.h"
#include "platform/user_dirs.h"

namespace ombrel::shell {

std::string InstanceLockPath(const std::string& runtime_dir, int port,
                             const std::string& network_namespace) {
  std::string path = runtime_dir + "/ombrel-" + std::to_string(port);
  if (!network_namespace.empty()) path += "-net" + network_namespace;
  return path + ".lock";
}

InstanceCheck CheckInstanceExists(int port, platform::InstanceLock* lock) {
  const std::string dir = platform::UserRuntimeDir();
  if (dir.empty()) return InstanceCheck::kUnknown;
  *lock =
      platform::InstanceLock::Acquire(InstanceLockPath(dir, port, platform::NetworkNamespaceId()));
  switch (lock->state()) {
    case platform::InstanceLock::State::kAcquired:
      return InstanceCheck::kOnlyInstance;
    case platform::InstanceLock::State::kHeldElsewhere:
      return InstanceCheck::kAlreadyRunning;
    case platform::InstanceLock::State::kFailed:
      break;
  }
  return InstanceCheck::kUnknown;
}

}  // namespace ombrel::shell
