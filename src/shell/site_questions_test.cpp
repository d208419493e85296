#include "shell/site_questions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "shell/fake_gui_test_util.h"

namespace ombrel::shell {
namespace {

using session::SiteDecision;
using testing_support::FakeGui;

session::SiteOrigin Origin(const std::string& text) {
  return *session::ParseOrigin(text);
}

class SiteQuestionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::MakeTempDir("ombrel-site-questions-");
    file_ = std::make_shared<session::SiteDecisionFile>((dir_ / "ombrel-sites.txt").string(),
                                                        [](const std::string&) {});
    consent_ = std::make_shared<WindowSiteConsent>(file_, gui_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  FakeGui gui_;
  std::shared_ptr<session::SiteDecisionFile> file_;
  std::shared_ptr<WindowSiteConsent> consent_;
};

TEST(SiteQuestion, NamesTheSiteItAsksAbout) {
  const platform::SiteQuestion q = QuestionFor(Origin("https://test.provider.example"));
  EXPECT_EQ(q.title, "test.provider.example");
  ASSERT_GE(q.lines.size(), 2u);
  EXPECT_EQ(q.lines[1].text, "https://test.provider.example:443");
  EXPECT_TRUE(q.lines[1].bold);
  EXPECT_EQ(q.local_network_choice, "Also devices on my local network");
  // A name longer than a window is cut there, never elsewhere.
  const std::string long_host = std::string(100, 'a') + ".example";
  EXPECT_EQ(QuestionFor(Origin("http://" + long_host)).title,
            std::string(57, 'a') + "...");
}

TEST_F(SiteQuestionsTest, PagesOfOneSiteShareOneQuestionAndTheAnswerIsKept) {
  struct Case {
    const char* name;
    std::optional<platform::SiteAnswer> reply;
    SiteDecision want;  // what the pages are told, and the file keeps
  };
  const Case cases[] = {
      {"allow", platform::SiteAnswer{true, false}, {SiteDecision::Kind::kAllowed}},
      {"allow with the local network", platform::SiteAnswer{true, true},
       {SiteDecision::Kind::kAllowed, true}},
      {"deny", platform::SiteAnswer{false, true}, {SiteDecision::Kind::kDenied}},
      {"window closed", std::nullopt, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string origin = "https://s" + std::to_string(++n) + ".example:443";
    auto first = consent_->Ask(Origin(origin));
    auto second = consent_->Ask(Origin(origin));
    ASSERT_TRUE(first && second);
    const auto open = gui_.questions();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_FALSE(first->Answer());
    gui_.Answer(open.begin()->first, c.reply);
    EXPECT_EQ(first->Answer(), c.want);
    EXPECT_EQ(second->Answer(), c.want);
    EXPECT_EQ(consent_->Decision(origin), c.want);
    EXPECT_EQ(file_->Find(origin), c.want);
  }
  EXPECT_TRUE(gui_.withdrawn().empty());
}

TEST_F(SiteQuestionsTest, AQuestionNobodyWaitsForIsWithdrawn) {
  auto first = consent_->Ask(Origin("https://a.example"));
  auto second = consent_->Ask(Origin("https://a.example"));
  const int id = gui_.questions().begin()->first;
  first.reset();
  EXPECT_TRUE(gui_.withdrawn().empty());
  second.reset();
  EXPECT_EQ(gui_.withdrawn(), std::vector<int>{id});
  EXPECT_TRUE(gui_.questions().empty());
  // The next page of the site asks afresh.
  auto third = consent_->Ask(Origin("https://a.example"));
  EXPECT_EQ(gui_.questions().size(), 1u);
  EXPECT_NE(gui_.questions().begin()->first, id);
}

TEST_F(SiteQuestionsTest, NoMoreThanAFewQuestionsAtOnce) {
  std::vector<std::unique_ptr<session::ConsentWait>> waits;
  for (size_t i = 0; i < WindowSiteConsent::kMaxOpenQuestions; ++i) {
    waits.push_back(consent_->Ask(Origin("http://s" + std::to_string(i) + ".example")));
    ASSERT_TRUE(waits.back());
  }
  EXPECT_EQ(consent_->Ask(Origin("http://one-too-many.example")), nullptr);
  // A site already asked about still joins its question.
  EXPECT_NE(consent_->Ask(Origin("http://s0.example")), nullptr);
  EXPECT_EQ(gui_.questions().size(), WindowSiteConsent::kMaxOpenQuestions);
  // An answered question makes room.
  gui_.Answer(gui_.questions().begin()->first, platform::SiteAnswer{false, false});
  EXPECT_NE(consent_->Ask(Origin("http://one-too-many.example")), nullptr);
}

}  // namespace
}  // namespace ombrel::shell
