#pragma once

#include <string>

#include "platform/instance_lock.h"

namespace ombrel::shell {

// The lock file of the agent that serves the given WebSocket port in the given
// network namespace. Instances on different ports, or in namespaces of their
// own, do not get in each other's way, so each has its own lock.
std::string InstanceLockPath(const std::string& runtime_dir, int port,
                             const std::string& network_namespace);

enum class InstanceCheck { kOnlyInstance, kAlreadyRunning, kUnknown };

// Takes the lock for this process (kept in *lock for the process's life);
// logs nothing, since a second start must leave the running one's log alone.
// kUnknown when no lock could be made at all: the caller runs anyway, since a
// broken runtime folder must not keep the agent from ever starting, and a real
// second instance still finds its ports taken.
InstanceCheck CheckInstanceExists(int port, platform::InstanceLock* lock);

// What a second start says (nothing in quiet mode) before it ends with code 0.
inline constexpr const char* kAlreadyRunningText =
    "Another instance of Ombrel is already running.\n";

}  // namespace ombrel::shell
