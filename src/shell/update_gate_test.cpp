#include "shell/update_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::shell {
namespace {

// A gate before an updater that offers server_major.server_minor (major -1:
// none known) while 5.67 runs, with a window that keeps each question until
// the test answers it.
class UpdateGateTest : public testing::Test {
 protected:
  void SetUp() override {
    gate_ = std::make_shared<UpdateGate>();
    GateUpdater u;
    u.server_version = [this](int* major, int* minor) {
      if (server_major_ < 0) return -1;
      *major = server_major_;
      *minor = server_minor_;
      return 0;
    };
    u.current_version = [](int* major, int* minor) {
      *major = 5;
      *minor = 67;
    };
    u.install = [this](int major, int minor) {
      installs_.push_back(std::to_string(major) + "." + std::to_string(minor));
      return 0;
    };
    gate_->SetUpdater(std::move(u));
    gate_->SetLog([this](const std::string& line) { log_ += line; });
  }
  void OpenWindow() {
    gate_->AttachWindow([this](platform::UpdateQuestion q, std::function<void(bool)> answer) {
      questions_.push_back(q);
      answers_.push_back(std::move(answer));
    });
  }
  bool Logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  std::shared_ptr<UpdateGate> gate_;
  int server_major_ = 5, server_minor_ = 68;
  std::vector<std::string> installs_;
  std::vector<platform::UpdateQuestion> questions_;
  std::vector<std::function<void(bool)>> answers_;
  std::string log_;
};

TEST_F(UpdateGateTest, HeadlessNothingIsInstalledAndTheLogSaysHowTheUserCanUpdate) {
  EXPECT_EQ(gate_->PageAsks("https://site.test"), -1);
  EXPECT_TRUE(installs_.empty());
  EXPECT_TRUE(
      Logged("Update to version 5.68 asked for by https://site.test not installed: only "
             "the user can confirm an update, and this agent runs without a window. Run "
             "\"ombrel update\" to install it.\n"))
      << log_;
  // A window that has closed is no window.
  OpenWindow();
  gate_->AttachWindow(nullptr);
  EXPECT_EQ(gate_->PageAsks("https://site.test"), -1);
  EXPECT_TRUE(questions_.empty());
}

TEST_F(UpdateGateTest, TheWindowNamesVersionAndAskerAndOnlyInstallInstalls) {
  OpenWindow();
  EXPECT_EQ(gate_->PageAsks("https://site.test"), 0);
  ASSERT_EQ(questions_.size(), 1u);
  const platform::UpdateQuestion& q = questions_[0];
  ASSERT_EQ(q.lines.size(), 3u);
  EXPECT_EQ(q.lines[0].text, "Install Ombrel version 5.68?");
  EXPECT_EQ(q.lines[1].text, "Asked for by https://site.test");
  EXPECT_EQ(q.install_button, "Install");
  EXPECT_EQ(q.decline_button, "Not now");
  EXPECT_TRUE(installs_.empty()) << "installed before the user answered";

  // While the question is open, more requests ask nothing more.
  EXPECT_EQ(gate_->PageAsks("https://other.test"), 0);
  EXPECT_EQ(questions_.size(), 1u);

  answers_[0](false);
  EXPECT_TRUE(installs_.empty());
  EXPECT_TRUE(Logged("The user did not confirm the update to 5.68")) << log_;

  EXPECT_EQ(gate_->PageAsks("https://site.test"), 0);
  ASSERT_EQ(questions_.size(), 2u);
  answers_[1](true);
  EXPECT_EQ(installs_, std::vector<std::string>{"5.68"});
  // A question is answered once: a second call changes nothing.
  answers_[1](true);
  answers_[0](true);
  EXPECT_EQ(installs_, std::vector<std::string>{"5.68"});
}

TEST_F(UpdateGateTest, NoQuestionWithoutANewerVersion) {
  OpenWindow();
  const struct {
    int major, minor;
    const char* says;
  } cases[] = {
      {-1, 0, "the update server's version is not known"},
      {5, 67, "the server offers 5.67, which is not newer than the running 5.67"},
      {5, 66, "which is not newer"},
      {4, 99, "which is not newer"},
      {0, 0, "which is not newer"},
  };
  for (const auto& c : cases) {
    server_major_ = c.major;
    server_minor_ = c.minor;
    EXPECT_EQ(gate_->PageAsks("https://site.test"), -1) << c.says;
    EXPECT_TRUE(Logged(c.says)) << log_;
  }
  EXPECT_TRUE(questions_.empty());
  EXPECT_TRUE(installs_.empty());
}

TEST_F(UpdateGateTest, ADesktopThatAnswersAtOnceIsNoDeadlock) {
  // The default of a desktop that cannot ask: no, on the asking thread.
  gate_->AttachWindow(
      [](platform::UpdateQuestion, std::function<void(bool)> answer) { answer(false); });
  EXPECT_EQ(gate_->PageAsks("a local program"), 0);
  EXPECT_EQ(gate_->PageAsks("a local program"), 0);
  EXPECT_TRUE(installs_.empty());
  EXPECT_NE(log_.find("did not confirm"), log_.rfind("did not confirm")) << "asked twice";
}

}  // namespace
}  // namespace ombrel::shell
