#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/options.h"
#include "server/message_handler.h"

namespace ombrel::agent {

// Service registration belongs to the shell; the agent only asks for it.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual bool Exists() = 0;
  virtual void Install(const std::vector<std::string>& args) = 0;
  virtual void Uninstall() = 0;
};

// Everything the agent needs from the layers above it, so that the process
// entry (and tests) decide which message handler and services it gets.
struct AgentDeps {
  // Creates the process-wide message handler; may be empty (messages are then dropped).
  std::function<std::shared_ptr<server::MessageHandler>()> make_handler;
  // Service registration; empty means the platform has none.
  std::shared_ptr<ServiceControl> services;
  // Starts the application updater in managed mode; empty means none.
  std::function<void()> start_updater;
  // Maps the certificate's host name to loopback in the system's hosts file;
  // run by the install command only. Empty means nothing to do.
  std::function<void()> update_hosts_file;
  // Folder of the engine configuration file; empty means beside the executable.
  std::string config_directory;
};

void SetAgentDeps(AgentDeps deps);

// Creates the message handler and the four loopback listeners. Returns 0.
int StartSoftwareAgent();
// Stops the listeners and frees the handler; safe while sessions and tests
// are still active and when nothing was started. Returns 0.
int StopSoftwareAgent();

// Writes the command line's proxy options into the engine configuration.
void doSetProxy();

// Body of the agent thread: parses the arguments, applies the proxy options,
// handles service requests or runs the agent until RequestAgentExit.
int AgentThreadMain(const std::vector<std::string>& args);
// Starts the agent and keeps the calling thread alive until RequestAgentExit.
void RunAgent();
void RequestAgentExit();

// The texts the window shell shows.
std::string VersionText();
std::string SecondLineText();

}  // namespace ombrel::agent
