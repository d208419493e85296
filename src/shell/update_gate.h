#pragma once

// Between a page's install request and the installation stands the user. A
// page may only ask; the window shows the version and who asked, and only
// the user's Install installs it. Without a window nobody can say yes, so a
// headless agent installs nothing a page asks for and says how the user can
// update it themselves.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/desktop_gui.h"

namespace ombrel::shell {

// What the gate needs of the updater.
struct GateUpdater {
  // 0 and the version the update server offers; -1 when none is known.
  std::function<int(int* major, int* minor)> server_version;
  // The version this process runs.
  std::function<void(int* major, int* minor)> current_version;
  // Installs exactly that version, which the user confirmed.
  std::function<int(int major, int minor)> install;
};

class UpdateGate : public std::enable_shared_from_this<UpdateGate> {
 public:
  using Ask = std::function<void(platform::UpdateQuestion question,
                                 std::function<void(bool install)> answered)>;

  // The updater, once it runs; before that no version is known.
  void SetUpdater(GateUpdater updater);
  void SetLog(std::function<void(const std::string& line)> log);
  // The window, while it is open; null when it closes.
  void AttachWindow(Ask ask);

  // A permitted page asks for the update; `asker` names it. 0 when the user
  // is asked (or already being asked), -1 when nothing can be installed.
  int PageAsks(const std::string& asker);

  // What the window shows for version major.minor.
  static platform::UpdateQuestion Question(int major, int minor, const std::string& asker);

 private:
  void Answered(int major, int minor, const std::string& asker, bool install);
  void Log(const std::string& line);

  std::mutex mutex_;
  GateUpdater updater_;
  std::function<void(const std::string&)> log_;
  Ask ask_;
  bool asking_ = false;
};

// The line a headless agent logs for a page's install request.
std::string HeadlessUpdateText(int major, int minor, const std::string& asker);

}  // namespace ombrel::shell
