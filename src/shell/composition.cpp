#include "shell/composition.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/agent_log.h"
#include "engine/core/engine_config.h"
#include "engine/core/http_client.h"
#include "engine/dhcp/dhcp_engine.h"
#include "measurements/register.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/user_dirs.h"
#include "protocol/version.h"
#include "session/page_commands.h"
#include "shell/app_updater.h"
#include "shell/hosts_file.h"
#include "shell/logo.h"
#include "shell/update_key.h"
#include "shell/user_service.h"

namespace ombrel::shell {
namespace {

// Where the updater asks; OMBREL_UPDATE_SERVER (host[:port]) points it at
// another server, such as the reference test server.
std::string UpdateServer() {
  std::string server = platform::GetEnv("OMBREL_UPDATE_SERVER");
  return server.empty() ? std::string("updates.ombrel.example") : server;
}

struct Download {
  std::string* body;
  size_t limit;
  bool too_long = false;
};

void CollectPiece(const char* data, int length, void* user_data, const engine::HttpResponse* r) {
  auto* d = static_cast<Download*>(user_data);
  if (!r || r->status < 200 || r->status >= 300 || length <= 0 || d->too_long) return;
  if (d->body->size() + static_cast<size_t>(length) > d->limit) {
    d->too_long = true;
    d->body->clear();
    return;
  }
  d->body->append(data, static_cast<size_t>(length));
}

int EngineGet(const std::string& host, const std::string& path, size_t limit, std::string* body,
              bool* complete) {
  body->clear();
  Download d{body, limit};
  engine::HttpResponse summary;
  const int status = engine::HttpGet(host.c_str(), path.c_str(), CollectPiece, &d, 0, &summary);
  *complete = !d.too_long && (summary.flags & engine::kHttpComplete) != 0;
  if (!*complete) body->clear();
  return status;
}

// "AppUpdaterLog.txt", new on each run, and the same lines on standard output.
class UpdaterLog {
 public:
  explicit UpdaterLog(std::string path) : path_(std::move(path)) {}
  void Write(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (FILE* f = std::fopen(path_.c_str(), started_ ? "a" : "w")) {
      started_ = true;
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
    base::ConsolePrintf("%s", line.c_str());
  }

 private:
  std::mutex mutex_;
  std::string path_;
  bool started_ = false;
};

// The one updater of the process; the page's sessions reach it through the
// handler's settings, which may be made before or after it starts.
struct UpdaterSlot {
  std::mutex mutex;
  std::unique_ptr<AppUpdater> updater;
};

// The updater as this platform's agent runs it, logging to `log`.
UpdaterConfig MakeUpdaterConfig(std::function<void(const std::string& line)> log) {
  UpdaterConfig config;
  config.server = UpdateServer();
  config.install_path = platform::ExecutablePath();
  config.app_name = AppNameFromPath(config.install_path);
  config.major = protocol::kVersionMajor;
  config.minor = protocol::kVersionMinor;
  config.public_key_pem = kUpdatePublicKeyPem;
  config.get = EngineGet;
  config.log = std::move(log);
  return config;
}

}  // namespace

agent::AgentDeps MakeAgentDeps(const FilePlaces& places, std::shared_ptr<UpdateGate> gate) {
  measurements::RegisterTestObjects();
  // The DHCP test's client port needs rights the agent must not hold: the
  // helper holds them. Without one (a build run as root) the test opens the
  // port itself, and its log says so.
  engine::SetDhcpHelperProgram(
      FindDhcpHelper(platform::ExecutableDir(), platform::IsExecutableFile));
  auto slot = std::make_shared<UpdaterSlot>();
  gate->SetLog([](const std::string& line) { base::AgentLogPrintf("%s", line.c_str()); });
  agent::AgentDeps deps;
  deps.make_handler = [slot, gate] {
    session::SessionSettings settings;
    settings.server_app_version = [slot](int* major, int* minor) {
      std::lock_guard lock(slot->mutex);
      return slot->updater ? slot->updater->GetServerAppVersion(major, minor) : -1;
    };
    settings.request_app_update = [gate](const std::string& asker) {
      return gate->PageAsks(asker);
    };
    return std::make_shared<session::QLNTestInstance>(std::move(settings));
  };
  deps.update_hosts_file = [] { UpdateHostsFile(); };
  deps.services = std::make_shared<UserService>(
      UserUnitDir(), platform::ExecutablePath(),
      [](const std::vector<std::string>& argv) { return platform::RunProgram(argv); });
  deps.config_directory = places.config_dir;
  deps.start_updater = [slot, gate, log_dir = places.log_dir] {
    std::lock_guard lock(slot->mutex);
    if (slot->updater) return;
    auto log = std::make_shared<UpdaterLog>(log_dir + "/AppUpdaterLog.txt");
    slot->updater = std::make_unique<AppUpdater>(
        MakeUpdaterConfig([log](const std::string& line) { log->Write(line); }));
    // The updater lives as long as the process; the gate reaches it through
    // the slot all the same.
    GateUpdater reach;
    reach.server_version = [slot](int* major, int* minor) {
      std::lock_guard hold(slot->mutex);
      return slot->updater ? slot->updater->GetServerAppVersion(major, minor) : -1;
    };
    reach.current_version = [slot](int* major, int* minor) {
      std::lock_guard hold(slot->mutex);
      if (slot->updater) slot->updater->GetCurrentVersion(major, minor);
    };
    reach.install = [slot](int major, int minor) {
      std::lock_guard hold(slot->mutex);
      return slot->updater ? slot->updater->RequestAppUpdate(major, minor) : -1;
    };
    gate->SetUpdater(std::move(reach));
    gate->SetLog([log](const std::string& line) {
      base::AgentLogPrintf("%s", line.c_str());
      log->Write(line);
    });
    slot->updater->Start();
  };
  return deps;
}

DesktopWindowConfig MakeDesktopWindowConfig(std::function<void()> stop_agent,
                                            std::shared_ptr<UpdateGate> gate) {
  DesktopWindowConfig config;
  config.update_gate = std::move(gate);
  config.get = EngineGet;
  config.update_server = UpdateServer();
  config.stop_agent = std::move(stop_agent);
  config.second_line = agent::SecondLineText();
  config.logo_png = LogoPng();
  return config;
}

int RunUpdateCommand(const FilePlaces& places) {
  // The engine's HTTP client reads the configuration (its proxy) from where
  // the agent keeps it.
  engine::SetConfigDirectory(places.config_dir.c_str());
  auto print = [](const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  };
  AppUpdater updater(MakeUpdaterConfig(print));
  const int status = updater.CheckVersion();
  int major = 0, minor = 0;
  if (updater.GetServerAppVersion(&major, &minor) != 0) {
    print("No signed version file from the update server (status " + std::to_string(status) +
          "): nothing installed\n");
    return 1;
  }
  int current_major = 0, current_minor = 0;
  updater.GetCurrentVersion(&current_major, &current_minor);
  if (!IsNewerVersion(major, minor, current_major, current_minor)) {
    print(std::string(kLatestVersionText) + "\n");
    return 0;
  }
  // The user asked for it by running the command: that is the confirmation,
  // of exactly the version just read.
  if (updater.DownloadAndInstall(std::make_pair(major, minor)) != UpdateOutcome::kInstalled)
    return 1;
  print("Ombrel " + std::to_string(major) + "." + std::to_string(minor) +
        " runs from its next start\n");
  return 0;
}

}  // namespace ombrel::shell
