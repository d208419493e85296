#include "shell/update_gate.h"

#include <atomic>
#include <utility>

#include "shell/app_updater.h"

namespace ombrel::shell {

namespace {

std::string VersionText(int major, int minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

// The question window has room for one line of it.
std::string Shortened(const std::string& asker) {
  constexpr size_t kRoom = 60;
  return asker.size() <= kRoom ? asker : asker.substr(0, kRoom - 3) + "...";
}

}  // namespace

std::string HeadlessUpdateText(int major, int minor, const std::string& asker) {
  return "Update to version " + VersionText(major, minor) + " asked for by " + asker +
         " not installed: only the user can confirm an update, and this agent runs without a "
         "window. Run \"ombrel update\" to install it.\n";
}

void UpdateGate::SetUpdater(GateUpdater updater) {
  std::lock_guard lock(mutex_);
  updater_ = std::move(updater);
}

void UpdateGate::SetLog(std::function<void(const std::string& line)> log) {
  std::lock_guard lock(mutex_);
  log_ = std::move(log);
}

void UpdateGate::AttachWindow(Ask ask) {
  std::lock_guard lock(mutex_);
  ask_ = std::move(ask);
  // A question that was open goes with its window.
  if (!ask_) asking_ = false;
}

void UpdateGate::Log(const std::string& line) {
  std::function<void(const std::string&)> log;
  {
    std::lock_guard lock(mutex_);
    log = log_;
  }
  if (log) log(line);
}

platform::UpdateQuestion UpdateGate::Question(int major, int minor, const std::string& asker) {
  platform::UpdateQuestion q;
  q.title = "Ombrel update";
  q.lines = {{"Install Ombrel version " + VersionText(major, minor) + "?", true},
             {"Asked for by " + Shortened(asker)},
             {"Ombrel runs the new version from its next start."}};
  q.install_button = "Install";
  q.decline_button = "Not now";
  return q;
}

int UpdateGate::PageAsks(const std::string& asker) {
  GateUpdater updater;
  {
    std::lock_guard lock(mutex_);
    updater = updater_;
  }
  // The updater is asked without the gate's lock: it has a lock of its own.
  int major = -1, minor = 0, current_major = 0, current_minor = 0;
  if (!updater.server_version || updater.server_version(&major, &minor) != 0) major = -1;
  if (updater.current_version) updater.current_version(&current_major, &current_minor);
  bool window = false;
  Ask ask;
  {
    std::lock_guard lock(mutex_);
    window = static_cast<bool>(ask_);
    if (major >= 0 && IsNewerVersion(major, minor, current_major, current_minor) && window &&
        !asking_) {
      asking_ = true;
      ask = ask_;
    }
  }
  const std::string wanted = VersionText(major, minor);
  if (major < 0) {
    Log("Update asked for by " + asker + ": the update server's version is not known\n");
    return -1;
  }
  if (!IsNewerVersion(major, minor, current_major, current_minor)) {
    Log("Update asked for by " + asker + ": the server offers " + wanted +
        ", which is not newer than the running " + VersionText(current_major, current_minor) +
        "\n");
    return -1;
  }
  if (!window) {
    Log(HeadlessUpdateText(major, minor, asker));
    return -1;
  }
  if (!ask) {
    Log("Update asked for by " + asker +
        " while the user is being asked: one question is enough\n");
    return 0;
  }
  Log("Asking the user to confirm the update to " + wanted + " asked for by " + asker + "\n");
  // Asked outside the lock: a desktop may answer at once, on this thread.
  // One answer per question, whatever the desktop does.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<UpdateGate> weak = weak_from_this();
  ask(Question(major, minor, asker), [weak, answered, major, minor, asker](bool install) {
    if (answered->exchange(true)) return;
    if (auto self = weak.lock()) self->Answered(major, minor, asker, install);
  });
  return 0;
}

void UpdateGate::Answered(int major, int minor, const std::string& asker, bool install) {
  std::function<int(int, int)> do_install;
  {
    std::lock_guard lock(mutex_);
    asking_ = false;
    do_install = updater_.install;
  }
  if (!install) {
    Log("The user did not confirm the update to " + VersionText(major, minor) + " asked for by " +
        asker + "\n");
    return;
  }
  Log("The user confirmed the update to " + VersionText(major, minor) + "\n");
  if (!do_install || do_install(major, minor) != 0)
    Log("The update to " + VersionText(major, minor) + " cannot be installed now\n");
}

}  // namespace ombrel::shell
