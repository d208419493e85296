#include "shell/desktop_window.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "shell/fake_gui_test_util.h"

namespace ombrel::shell {
namespace {

using testing_support::FakeGui;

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

TEST(DesktopWindow, ListsTheSitesAndTakesADecisionBack) {
  const std::filesystem::path dir = platform::MakeTempDir("ombrel-window-sites-");
  auto file = std::make_shared<session::SiteDecisionFile>((dir / "ombrel-sites.txt").string(),
                                                          [](const std::string&) {});
  std::string error;
  ASSERT_TRUE(file->Store("https://a.example:443", {session::SiteDecision::Kind::kAllowed, true},
                          &error));
  ASSERT_TRUE(file->Store("http://b.example:80", {session::SiteDecision::Kind::kDenied}, &error));
  FakeGui gui;
  HeldServer server;
  DesktopWindowConfig config = ConfigFor(&server);
  config.sites = file;
  DesktopWindow window(gui, std::move(config));
  window.Run();
  EXPECT_FALSE(gui.content().sites_heading.empty());
  const std::vector<platform::SiteRow> both = {{"http://b.example:80", "denied"},
                                               {"https://a.example:443", "allowed, local network too"}};
  EXPECT_EQ(gui.site_lists(), std::vector<std::vector<platform::SiteRow>>{both});

  // Unchanged, the list is not drawn again; changed elsewhere (the command
  // line), it is at the next tick.
  platform::MainWindowEvents events = gui.events();
  events.tick();
  EXPECT_EQ(gui.site_lists().size(), 1u);
  ASSERT_TRUE(file->Store("http://c.example:80", {session::SiteDecision::Kind::kAllowed}, &error));
  events.tick();
  ASSERT_EQ(gui.site_lists().size(), 2u);
  EXPECT_EQ(gui.site_lists().back().size(), 3u);

  events.remove_site_clicked("http://b.example:80");
  events.remove_site_clicked("http://c.example:80");
  EXPECT_EQ(file->Find("http://b.example:80"), session::SiteDecision{});
  EXPECT_EQ(gui.site_lists().back(),
            (std::vector<platform::SiteRow>{{"https://a.example:443", "allowed, local network too"}}));
  std::filesystem::remove_all(dir);
}

TEST(DesktopWindow, WithoutDecisionsToShowThereIsNoList) {
  FakeGui gui;
  HeldServer server;
  DesktopWindow window(gui, ConfigFor(&server));
  window.Run();
  EXPECT_TRUE(gui.content().sites_heading.empty());
  EXPECT_TRUE(gui.site_lists().empty());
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
