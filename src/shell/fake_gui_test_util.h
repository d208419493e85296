#pragma once
// A desktop that records what the shell asks of it: windows, status lines,
// the list of web sites and the questions of sites (which the test answers)
// and of updates (answered at once with `confirm`).

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_gui.h"

namespace ombrel::shell::testing_support {

class FakeGui : public platform::DesktopGui {
 public:
  void RunMainWindow(const platform::MainWindowContent& content,
                     platform::MainWindowEvents events) override {
    Record("window " + content.title);
    {
      std::lock_guard lock(mutex_);
      content_ = content;
      events_ = std::move(events);
    }
    if (while_open) while_open();
  }
  // Answers at once with `confirm`, as the user would.
  void AskUpdateConfirmation(platform::UpdateQuestion question,
                             std::function<void(bool)> answered) override {
    Record("question " + question.lines.at(0).text);
    answered(confirm);
  }
  // Runs while the main window is open.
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
  void PostSiteList(std::vector<platform::SiteRow> rows) override {
    std::lock_guard lock(mutex_);
    site_lists_.push_back(std::move(rows));
  }
  int AskSiteQuestion(platform::SiteQuestion question,
                      std::function<void(std::optional<platform::SiteAnswer>)> answered) override {
    std::lock_guard lock(mutex_);
    const int id = ++last_question_;
    questions_[id] = {std::move(question), std::move(answered)};
    return id;
  }
  void WithdrawSiteQuestion(int id) override {
    std::lock_guard lock(mutex_);
    questions_.erase(id);
    withdrawn_.push_back(id);
  }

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
  platform::MainWindowContent content() {
    std::lock_guard lock(mutex_);
    return content_;
  }
  platform::MainWindowEvents events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::vector<platform::SiteRow>> site_lists() {
    std::lock_guard lock(mutex_);
    return site_lists_;
  }
  // The titles of the questions open now, by number.
  std::map<int, std::string> questions() {
    std::lock_guard lock(mutex_);
    std::map<int, std::string> out;
    for (const auto& [id, q] : questions_) out[id] = q.question.title;
    return out;
  }
  platform::SiteQuestion question(int id) {
    std::lock_guard lock(mutex_);
    return questions_.at(id).question;
  }
  std::vector<int> withdrawn() {
    std::lock_guard lock(mutex_);
    return withdrawn_;
  }
  // The user answers (nullopt: closes the question's window), on the
  // caller's thread as the window's thread would.
  void Answer(int id, std::optional<platform::SiteAnswer> answer) {
    std::function<void(std::optional<platform::SiteAnswer>)> answered;
    {
      std::lock_guard lock(mutex_);
      answered = std::move(questions_.at(id).answered);
      questions_.erase(id);
    }
    answered(answer);
  }

 private:
  struct Question {
    platform::SiteQuestion question;
    std::function<void(std::optional<platform::SiteAnswer>)> answered;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<platform::StatusLine> lines_;
  platform::MainWindowContent content_;
  platform::MainWindowEvents events_;
  std::vector<std::vector<platform::SiteRow>> site_lists_;
  std::map<int, Question> questions_;
  std::vector<int> withdrawn_;
  int last_question_ = 0;
};

}  // namespace ombrel::shell::testing_support
