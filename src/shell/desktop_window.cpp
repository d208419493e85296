#include "shell/desktop_window.h"

#include <cstdio>
#include <utility>

#include "agent/options.h"
#include "protocol/version.h"

namespace ombrel::shell {
namespace {

// The version file the window reads, on the same server and in the same
// folder as the updater's.
constexpr const char* kVersionFilePath = "/appupdates/ombrel/linux/version.txt";
// The window reads the first piece of the file only.
constexpr size_t kVersionReadBytes = 511;

constexpr platform::TextColour kBlue{0, 100, 200};
constexpr platform::TextColour kOrange{200, 100, 0};
constexpr platform::TextColour kGreen{0, 150, 0};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string WindowTitle() {
  char title[256];
  std::snprintf(title, sizeof title, "Ombrel for Linux (v%d.%d build %d)", protocol::kVersionMajor,
                protocol::kVersionMinor, protocol::kVersionBuild);
  return title;
}

WindowVersionCheck ReadWindowVersionCheck(int status, std::string_view body, int major, int minor) {
  // An error page is no version file: saying "latest" for it would hide that
  // the check never happened.
  if (status < 200 || status >= 300) return {kCheckFailedText, false};
  body = body.substr(0, kVersionReadBytes);
  int server_major = 0;
  int server_minor = 0;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view token = body.substr(at, end - at);
    if (StartsWith(token, "majorversion="))
      server_major = agent::DecimalPrefix(std::string(token.substr(13)));
    else if (StartsWith(token, "minorversion="))
      server_minor = agent::DecimalPrefix(std::string(token.substr(13)));
    at = end + 1;
  }
  if (server_major > major || (server_major == major && server_minor > minor))
    return {kNewVersionText, true};
  return {kLatestVersionText, false};
}

platform::TextColour StatusColour(const std::string& text, bool update_available) {
  if (update_available) return kBlue;
  if (text.find("failed") != std::string::npos) return kOrange;
  return kGreen;
}

DesktopWindow::DesktopWindow(platform::DesktopGui& gui, DesktopWindowConfig config)
    : gui_(gui), config_(std::move(config)) {}

DesktopWindow::~DesktopWindow() {
  if (check_thread_.joinable()) check_thread_.join();
}

void DesktopWindow::Run() {
  platform::MainWindowContent content;
  content.title = WindowTitle();
  content.logo_png = config_.logo_png;
  content.keep_open_text = kKeepOpenText;
  content.close_button = "Close Ombrel";
  content.check_button = "Check for Updates";
  content.second_line = config_.second_line;
  platform::MainWindowEvents events;
  events.close_clicked = [this] { OnCloseClicked(); };
  events.check_clicked = [this] { OnCheckClicked(); };
  events.link_clicked = [this] { OnLinkClicked(); };
  // A page's install request is put to the user only while the window is
  // there to be answered.
  if (config_.update_gate) {
    config_.update_gate->AttachWindow(
        [&gui = gui_](platform::UpdateQuestion question, std::function<void(bool)> answered) {
          gui.AskUpdateConfirmation(std::move(question), std::move(answered));
        });
  }
  gui_.RunMainWindow(content, std::move(events));
  if (config_.update_gate) config_.update_gate->AttachWindow(nullptr);
}

void DesktopWindow::OnCloseClicked() {
  if (config_.stop_agent) config_.stop_agent();
}

void DesktopWindow::OnCheckClicked() {
  {
    std::unique_lock lock(mutex_);
    if (!check_done_ && !status_text_.empty()) {
      lock.unlock();
      gui_.ShowInformation("Ombrel", kCheckInProgressText);
      return;
    }
    check_done_ = false;
    update_available_ = false;
    status_text_ = kCheckingText;
  }
  gui_.PostStatusLine({kCheckingText, StatusColour(kCheckingText, false), false});
  // The previous check has finished (its result is shown), so this is quick.
  if (check_thread_.joinable()) check_thread_.join();
  check_thread_ = std::thread([this] { CheckVersion(); });
}

void DesktopWindow::CheckVersion() {
  std::string body;
  bool complete = false;
  int status = 0;
  if (config_.get)
    status = config_.get(config_.update_server, kVersionFilePath, 64 * 1024, &body, &complete);
  if (!complete) status = 0;
  const WindowVersionCheck result =
      ReadWindowVersionCheck(status, body, protocol::kVersionMajor, protocol::kVersionMinor);
  {
    std::lock_guard lock(mutex_);
    status_text_ = result.status;
    update_available_ = result.update_available;
    check_done_ = true;
  }
  // The text travels with the message, so the window never reads it while
  // this thread writes it.
  gui_.PostStatusLine({result.status, StatusColour(result.status, result.update_available),
                       result.update_available});
}

void DesktopWindow::OnLinkClicked() {
  bool open = false;
  {
    std::lock_guard lock(mutex_);
    open = update_available_ && check_done_;
  }
  if (open) gui_.OpenUri(kDownloadPage);
}

void ShowAlreadyRunningDialog(platform::DesktopGui& gui) {
  // The running instance is this user's own (another user's never holds this
  // lock), so the way out is to use it or to end it; nothing here ends it.
  platform::DialogContent dialog;
  dialog.title = "Ombrel";
  dialog.lines = {
      {"Another instance of Ombrel for Linux is already running.", false},
      {"To resolve this issue, close this dialog and end the running", false},
      {"one with its \"Close Ombrel\" button or, when it runs as a", false},
      {"service, with \"systemctl --user stop ombrel\"", true},
  };
  dialog.close_button = "Close";
  gui.RunDialog(dialog);
}

}  // namespace ombrel::shell
