#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/desktop_gui.h"
#include "session/site_consent.h"

namespace ombrel::shell {

// What the window asks about a web origin: its title names the host.
platform::SiteQuestion QuestionFor(const session::SiteOrigin& origin);

// The user's decisions, asked for through the window. A page from a web site
// nobody has decided about puts its question in a window of its own; pages of
// one origin share one question, and the answer is kept in the decision
// file. Keep it in a shared_ptr: the questions hold a share until answered.
class WindowSiteConsent : public session::SiteConsent,
                          public std::enable_shared_from_this<WindowSiteConsent> {
 public:
  // Questions open at once; a page of yet another site is refused rather
  // than piling windows on the user.
  static constexpr size_t kMaxOpenQuestions = 3;

  WindowSiteConsent(std::shared_ptr<const session::SiteDecisionFile> file,
                    platform::DesktopGui& gui);

  session::SiteDecision Decision(const std::string& origin) override;
  std::unique_ptr<session::ConsentWait> Ask(const session::SiteOrigin& origin) override;

 private:
  struct Reply {
    std::mutex mutex;
    std::optional<session::SiteDecision> decision;
  };
  struct Question {
    int id = 0;
    int waiting = 0;
    std::shared_ptr<Reply> answer;
  };
  class Wait;

  void Answered(const std::string& origin, const std::shared_ptr<Reply>& answer,
                std::optional<platform::SiteAnswer> reply);
  void Leave(const std::string& origin, const std::shared_ptr<Reply>& answer);

  std::shared_ptr<const session::SiteDecisionFile> file_;
  platform::DesktopGui& gui_;
  std::mutex mutex_;
  std::map<std::string, Question> open_;  // by canonical origin; mutex_
};

}  // namespace ombrel::shell
