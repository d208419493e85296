#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/desktop_gui.h"
#include "shell/update_gate.h"

namespace ombrel::shell {

// The main window's title: product, platform, version and build.
std::string WindowTitle();

inline constexpr const char* kKeepOpenText = "This app must remain open to run the test.";
inline constexpr const char* kCheckingText = "Checking for updates...";
inline constexpr const char* kCheckFailedText = "Version check failed";
inline constexpr const char* kLatestVersionText = "You have the latest version.";
inline constexpr const char* kNewVersionText =
    "New version available! Click here to download from the website.";
inline constexpr const char* kCheckInProgressText = "Version check already in progress...";
// The page the link of a newer version opens.
inline constexpr const char* kDownloadPage = "https://www.ombrel.example/ombrel/index.html";

struct WindowVersionCheck {
  std::string status;
  bool update_available = false;
};

// What the window says about a version file fetched with the given status (0:
// no answer; the body is then ignored). Only the first 511 bytes are read, and
// only the exact keys "majorversion=" and "minorversion=" count.
WindowVersionCheck ReadWindowVersionCheck(int status, std::string_view body, int major, int minor);

// Blue for a newer version, orange for a failure, green otherwise.
platform::TextColour StatusColour(const std::string& text, bool update_available);

struct DesktopWindowConfig {
  // GET as the updater does it (see UpdaterConfig::get).
  std::function<int(const std::string& host, const std::string& path, size_t limit,
                    std::string* body, bool* complete)>
      get;
  std::string update_server;
  // Stops the agent; runs on the window's thread before the window closes.
  std::function<void()> stop_agent;
  std::string second_line;
  std::string_view logo_png;
  // The pages' install requests the window puts to the user; may be null.
  std::shared_ptr<UpdateGate> update_gate;
};

// The main window: tells the user to keep the program open, checks for a
// newer version on request and closes the program with its button.
class DesktopWindow {
 public:
  DesktopWindow(platform::DesktopGui& gui, DesktopWindowConfig config);
  // Waits for a version check still running.
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Shows the window until it is closed.
  void Run();

  // What the window's buttons and its status line do.
  void OnCloseClicked();
  void OnCheckClicked();
  void OnLinkClicked();

 private:
  void CheckVersion();

  platform::DesktopGui& gui_;
  DesktopWindowConfig config_;
  // The check thread writes the result; the window's thread reads it.
  std::mutex mutex_;
  std::string status_text_;
  bool update_available_ = false;
  bool check_done_ = false;
  std::thread check_thread_;
};

// The already-running dialog of a second start; returns once it is closed.
void ShowAlreadyRunningDialog(platform::DesktopGui& gui);

}  // namespace ombrel::shell
