#include "shell/desktop_window.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ombrel::shell {
namespace {

TEST(WindowVersionCheck, ReadsTheVersionFileAsTheWindowShowsIt) {
  const std::string long_file = std::string(500, '#') + "\nmajorversion=9\n";
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* text;
    bool update;
  };
  const Case cases[] = {
      {"newer minor, CR LF", 200, "majorversion=5\r\nminorversion=68\r\n", kNewVersionText, true},
      {"same version, LF", 200, "majorversion=5\nminorversion=67\n", kLatestVersionText, false},
      {"newer major", 200, "minorversion=0\nmajorversion=6", kNewVersionText, true},
      {"older major, newer minor", 200, "majorversion=4\nminorversion=99\n", kLatestVersionText,
       false},
      {"keys in other letter case", 200, "MajorVersion=6\n", kLatestVersionText, false},
      {"empty file", 200, "", kLatestVersionText, false},
      {"key beyond the first 511 bytes", 200, long_file, kLatestVersionText, false},
      {"no answer", 0, "majorversion=6\n", kCheckFailedText, false},
      {"error page", 404, "majorversion=6\n", kCheckFailedText, false},
      {"server error", 500, "", kCheckFailedText, false},
  };
  for (const Case& c : cases) {
    const WindowVersionCheck r = ReadWindowVersionCheck(c.status, c.body, 5, 67);
    EXPECT_EQ(r.status, c.text) << c.name;
    EXPECT_EQ(r.update_available, c.update) << c.name;
  }
}

TEST(WindowVersionCheck, StatusColours) {
  struct Case {
    const char* text;
    bool update;
    platform::TextColour colour;
  };
  const Case cases[] = {
      {kNewVersionText, true, {0, 100, 200}},
      {kCheckFailedText, false, {200, 100, 0}},
      {kLatestVersionText, false, {0, 150, 0}},
      {kCheckingText, false, {0, 150, 0}},
  };
  for (const Case& c : cases) {
    const platform::TextColour got = StatusColour(c.text, c.update);
    EXPECT_EQ(got.red, c.colour.red) << c.text;
    EXPECT_EQ(got.green, c.colour.green) << c.text;
    EXPECT_EQ(got.blue, c.colour.blue) << c.text;
  }
}

TEST(WindowTitle, NamesVersionAndBuild) {
  EXPECT_EQ(WindowTitle(), "Ombrel for Linux (v5.67 build 56704)");
}

// Records what the window asks of the desktop.
class FakeGui : public platform::DesktopGui {
 public:
  void RunMainWindow(const platform::MainWindowContent& content,
                     platform::MainWindowEvents) override {
    Record("window " + content.title);
    if (while_open) while_open();
  }
  // Answers at once with `confirm`, as the user would.
  void AskUpdateConfirmation(platform::UpdateQuestion question,
                             std::function<void(bool)> answered) override {
    Record("question " + question.lines.at(0).text);
    answered(confirm);
  }
  std::function<void()> while_open;
  bool confirm = false;
  void PostStatusLine(platform::StatusLine line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  void CloseWindows() override { Record("close windows"); }
  void RunDialog(const platform::DialogContent& content) override {
    Record("dialog " + content.title);
  }
  void ShowInformation(const std::string& caption, const std::string& text) override {
    Record("information " + caption + ": " + text);
  }
  void OpenUri(const std::string& uri) override { Record("open " + uri); }

  void Record(const std::string& what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(what);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  platform::StatusLine WaitForLine(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return lines_.size() >= count; });
    return lines_[count - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<platform::StatusLine> lines_;
};

// A version server whose answer the test releases.
struct HeldServer {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  int status = 200;
  std::string body;
  std::vector<std::string> asked;

  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
  int Get(const std::string& host, const std::string& path, std::string* out, bool* complete) {
    std::unique_lock lock(mutex);
    asked.push_back(host + path);
    released_cv.wait(lock, [&] { return released; });
    *out = body;
    *complete = status != 0;
    return status;
  }
};

DesktopWindowConfig ConfigFor(HeldServer* server, std::vector<std::string>* stops = nullptr) {
  DesktopWindowConfig config;
  config.update_server = "updates.test:8080";
  config.get = [server](const std::string& host, const std::string& path, size_t, std::string* body,
                        bool* complete) { return server->Get(host, path, body, complete); };
  if (stops) config.stop_agent = [stops] { stops->push_back("stop agent"); };
  return config;
}

TEST(DesktopWindow, ASecondCheckWaitsForTheFirstAndOnlyANewerVersionIsALink) {
  FakeGui gui;
  HeldServer server;
  server.body = "majorversion=5\r\nminorversion=68\r\n";
  {
    DesktopWindow window(gui, ConfigFor(&server));
    // Before any check the status line is no link.
    window.OnLinkClicked();
    window.OnCheckClicked();
    const platform::StatusLine checking = gui.WaitForLine(1);
    EXPECT_EQ(checking.text, kCheckingText);
    EXPECT_FALSE(checking.link);
    window.OnCheckClicked();
    window.OnLinkClicked();
    server.Release();
    const platform::StatusLine result = gui.WaitForLine(2);
    EXPECT_EQ(result.text, kNewVersionText);
    EXPECT_TRUE(result.link);
    EXPECT_EQ(result.colour.blue, 200);
    window.OnLinkClicked();
  }
  EXPECT_EQ(gui.calls(), (std::vector<std::string>{
                             "information Ombrel: Version check already in progress...",
                             std::string("open ") + kDownloadPage,
                         }));
  EXPECT_EQ(server.asked,
            std::vector<std::string>{"updates.test:8080/appupdates/ombrel/linux/version.txt"});
}

TEST(DesktopWindow, AFailedCheckCanBeRepeated) {
  FakeGui gui;
  HeldServer server;
  server.status = 0;
  server.Release();
  DesktopWindow window(gui, ConfigFor(&server));
  window.OnCheckClicked();
  EXPECT_EQ(gui.WaitForLine(2).text, kCheckFailedText);
  window.OnLinkClicked();
  server.status = 200;
  server.body = "majorversion=5\nminorversion=67\n";
  window.OnCheckClicked();
  EXPECT_EQ(gui.WaitForLine(3).text, kCheckingText);
  EXPECT_EQ(gui.WaitForLine(4).text, kLatestVersionText);
  EXPECT_TRUE(gui.calls().empty());
}

TEST(DesktopWindow, TheCloseButtonStopsTheAgent) {
  FakeGui gui;
  HeldServer server;
  std::vector<std::string> stops;
  DesktopWindow window(gui, ConfigFor(&server, &stops));
  window.Run();
  window.OnCloseClicked();
  EXPECT_EQ(gui.calls(), std::vector<std::string>{"window Ombrel for Linux (v5.67 build 56704)"});
  EXPECT_EQ(stops, std::vector<std::string>{"stop agent"});
}

TEST(DesktopWindow, APagesUpdateRequestIsPutToTheUserOnlyWhileTheWindowIsOpen) {
  FakeGui gui;
  HeldServer server;
  auto gate = std::make_shared<UpdateGate>();
  std::vector<std::string> installs;
  GateUpdater updater;
  updater.server_version = [](int* major, int* minor) {
    *major = 5;
    *minor = 68;
    return 0;
  };
  updater.current_version = [](int* major, int* minor) {
    *major = 5;
    *minor = 67;
  };
  updater.install = [&](int major, int minor) {
    installs.push_back(std::to_string(major) + "." + std::to_string(minor));
    return 0;
  };
  gate->SetUpdater(updater);
  DesktopWindowConfig config = ConfigFor(&server);
  config.update_gate = gate;
  DesktopWindow window(gui, config);
  for (bool confirm : {false, true}) {
    gui.confirm = confirm;
    gui.while_open = [&] { EXPECT_EQ(gate->PageAsks("https://site.test"), 0); };
    window.Run();
  }
  EXPECT_EQ(installs, std::vector<std::string>{"5.68"});
  EXPECT_EQ(gui.calls(), (std::vector<std::string>{
                             "window Ombrel for Linux (v5.67 build 56704)",
                             "question Install Ombrel version 5.68?",
                             "window Ombrel for Linux (v5.67 build 56704)",
                             "question Install Ombrel version 5.68?",
                         }));
  // Closed, the window asks nothing.
  EXPECT_EQ(gate->PageAsks("https://site.test"), -1);
  EXPECT_EQ(gui.calls().size(), 4u);
}

}  // namespace
}  // namespace ombrel::shell
