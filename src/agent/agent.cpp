#include "agent/agent.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/agent_log.h"
#include "engine/core/engine_config.h"
#include "engine/core/run_info.h"
#include "platform/process.h"
#include "server/listeners.h"
#include "server/tls_context.h"

namespace ombrel::agent {

using base::AgentLogPrintf;
using base::ConsolePrintf;
using protocol::kVersionBuild;
using protocol::kVersionMajor;
using protocol::kVersionMinor;
namespace {

// Start, stop and the shell's reads of the texts may come from different
// threads (a signal can arrive while start-up is still running).
std::mutex g_mutex;
AgentDeps g_deps;
std::shared_ptr<server::MessageHandler> g_handler;
bool g_started = false;
std::condition_variable g_started_cv;
std::string g_version_text;
std::string g_second_line;

std::mutex g_exit_mutex;
std::condition_variable g_exit_cv;
bool g_exit_requested = false;

struct ListenerSpec {
  server::ListenerSlot slot;
  const char* create_log;
  bool secure;
  const char* address;
  const char* failure_log;
};

constexpr std::array<ListenerSpec, 4> kListeners = {{
    {server::ListenerSlot::kIPv4Ws, "Creating IPv4 WebSocket Server on port %d\n", false,
     "127.0.0.1", "ERROR: Failed to create IPv4 WebSocket server\n"},
    {server::ListenerSlot::kIPv4Wss, "Creating IPv4 WSS Server on port %d\n", true, "127.0.0.1",
     "ERROR: Failed to create IPv4 WSS server\n"},
    {server::ListenerSlot::kIPv6Ws, "Creating IPv6 WebSocket Server on port %d\n", false, "::1",
     "ERROR: Failed to create IPv6 WebSocket server\n"},
    {server::ListenerSlot::kIPv6Wss, "Creating IPv6 WSS Server on port %d\n", true, "::1",
     "ERROR: Failed to create IPv6 WSS server\n"},
}};

std::string ConfigDirectoryLocked() {
  return g_deps.config_directory.empty() ? platform::ExecutableDir() : g_deps.config_directory;
}

}  // namespace

void SetAgentDeps(AgentDeps deps) {
  std::lock_guard lock(g_mutex);
  g_deps = std::move(deps);
}

int StartSoftwareAgent() {
  std::lock_guard lock(g_mutex);
  if (g_started) return 0;
  g_started = true;
  engine::SetConfigDirectory(ConfigDirectoryLocked().c_str());
  engine::SetMachineSecretFile(ConfigDirectoryLocked() + "/" + engine::kMachineSecretFileName);

  g_handler = g_deps.make_handler ? g_deps.make_handler() : nullptr;
  server::SetMessageHandler(g_handler);

  server::SetTlsFiles({Settings().TlsCertificateFile, Settings().TlsKeyFile});
  const int port = Settings().WebServerPort;
  for (const auto& spec : kListeners) {
    int listener_port = spec.secure ? port + 2 : port;
    AgentLogPrintf(spec.create_log, listener_port);
    auto listener = server::WebSocketServer::Create(listener_port, spec.secure, spec.address);
    if (!listener) {
      AgentLogPrintf("%s", spec.failure_log);
      continue;
    }
    server::InstallListener(spec.slot, std::move(listener));
  }

  AgentLogPrintf("StartSoftwareAgent\n");
  AgentLogPrintf("Ombrel Version %i.%i\n", kVersionMajor, kVersionMinor);
  char version[64];
  std::snprintf(version, sizeof version, "%d.%d (%d)", kVersionMajor, kVersionMinor, kVersionBuild);
  g_version_text = version;
  g_second_line = "Keep this program running while the test page uses it.";
  g_started_cv.notify_all();
  return 0;
}

int StopSoftwareAgent() {
  std::lock_guard lock(g_mutex);
  AgentLogPrintf("StopSoftwareAgent\n");
  // Drop the handler first so no new inbound message reaches it; dispatches in
  // flight keep their own reference until they return.
  server::SetMessageHandler(nullptr);
  g_handler.reset();
  for (const auto& spec : kListeners) {
    if (auto listener = server::RemoveListener(spec.slot)) listener->Stop();
  }
  g_started = false;
  return 0;
}

void doSetProxy() {
  const AgentSettings& s = Settings();
  int port = (s.ProxyPort < 0 || s.ProxyPort > 65534) ? 0 : s.ProxyPort;
  engine::SetProxySettings(s.ProxyServerUrl.c_str(), port, s.ProxyUserName.c_str(),
                           s.ProxyPassword.c_str());
  AgentLogPrintf("Proxy Set %s, %i, %s, %s\n", s.ProxyServerUrl.c_str(), port,
                 s.ProxyUserName.c_str(),
                 s.ProxyPassword.empty() ? "Password Not Set" : "Password Set");
}

void RequestAgentExit() {
  {
    std::lock_guard lock(g_exit_mutex);
    g_exit_requested = true;
  }
  g_exit_cv.notify_all();
}

void RunAgent() {
  std::function<void()> updater;
  {
    std::lock_guard lock(g_mutex);
    updater = g_deps.start_updater;
  }
  if (Settings().ManagedMode && updater) updater();
  StartSoftwareAgent();
  // Nothing more to do on this thread: it only keeps the agent alive until the
  // process is told to end.
  std::unique_lock lock(g_exit_mutex);
  g_exit_cv.wait(lock, [] { return g_exit_requested; });
}

int AgentThreadMain(const std::vector<std::string>& args) {
  AgentSettings& s = Settings();
  if (ParseCommandLine(args, s) == ParseOutcome::kShowUsageAndExit) {
    PrintUsage(s);
    return 0;
  }
  // Point the engine at the configuration's folder before the proxy options
  // are written so they land in the file it reads.
  {
    std::lock_guard lock(g_mutex);
    engine::SetConfigDirectory(ConfigDirectoryLocked().c_str());
  }
  if (s.ProxyRequested) {
    AgentLogPrintf("_tmain: Calling doSetProxy()\n");
    doSetProxy();
  }
  if (s.InstallRequested || s.UninstallRequested) {
    std::shared_ptr<ServiceControl> services;
    std::function<void()> update_hosts_file;
    {
      std::lock_guard lock(g_mutex);
      services = g_deps.services;
      update_hosts_file = g_deps.update_hosts_file;
    }
    // The one moment the user has granted the rights a system file needs.
    if (s.InstallRequested && update_hosts_file) update_hosts_file();
    if (!services) {
      ConsolePrintf("Service registration is not available on this platform\n");
      return 0;
    }
    if (s.UninstallRequested) services->Uninstall();
    if (s.InstallRequested) {
      if (services->Exists())
        ConsolePrintf("This service is aleady installed\n");
      else
        services->Install(args);
    }
    return 0;
  }
  RunAgent();
  return 0;
}

bool WaitForAgentStart(int timeout_ms) {
  std::unique_lock lock(g_mutex);
  return g_started_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [] { return g_started; });
}

std::string VersionText() {
  std::lock_guard lock(g_mutex);
  return g_version_text;
}

std::string SecondLineText() {
  std::lock_guard lock(g_mutex);
  return g_second_line;
}

}  // namespace ombrel::agent
