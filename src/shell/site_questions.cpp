#include "shell/site_questions.h"

#include "base/agent_log.h"

namespace ombrel::shell {
namespace {

using session::SiteDecision;

// Names longer than this are cut for the window; they still are whole in the
// file and the log.
constexpr size_t kShownNameLength = 60;

std::string Shown(const std::string& text) {
  if (text.size() <= kShownNameLength) return text;
  return text.substr(0, kShownNameLength - 3) + "...";
}

}  // namespace

platform::SiteQuestion QuestionFor(const session::SiteOrigin& origin) {
  platform::SiteQuestion q;
  q.title = Shown(origin.host);
  q.lines = {
      {"A web page from", false},
      {Shown(session::CanonicalOrigin(origin)), true},
      {"asks to run network tests from this computer.", false},
      {"Allow only a site you trust: its tests measure", false},
      {"your connection from its own test servers.", false},
  };
  q.local_network_choice = "Also devices on my local network";
  q.allow_button = "Allow";
  q.deny_button = "Deny";
  return q;
}

class WindowSiteConsent::Wait : public session::ConsentWait {
 public:
  Wait(std::shared_ptr<WindowSiteConsent> owner, std::string origin, std::shared_ptr<Reply> answer)
      : owner_(std::move(owner)), origin_(std::move(origin)), answer_(std::move(answer)) {}
  ~Wait() override { owner_->Leave(origin_, answer_); }

  std::optional<SiteDecision> Answer() override {
    std::lock_guard lock(answer_->mutex);
    return answer_->decision;
  }

 private:
  std::shared_ptr<WindowSiteConsent> owner_;
  std::string origin_;
  std::shared_ptr<WindowSiteConsent::Reply> answer_;
};

WindowSiteConsent::WindowSiteConsent(std::shared_ptr<const session::SiteDecisionFile> file,
                                     platform::DesktopGui& gui)
    : file_(std::move(file)), gui_(gui) {}

SiteDecision WindowSiteConsent::Decision(const std::string& origin) {
  return file_->Find(origin);
}

std::unique_ptr<session::ConsentWait> WindowSiteConsent::Ask(const session::SiteOrigin& origin) {
  const std::string name = session::CanonicalOrigin(origin);
  std::lock_guard lock(mutex_);
  auto it = open_.find(name);
  if (it == open_.end()) {
    if (open_.size() >= kMaxOpenQuestions) {
      base::AgentLogPrintf("%zu sites wait for the user's answer already; %s is not asked\n",
                           open_.size(), name.c_str());
      return nullptr;
    }
    auto answer = std::make_shared<Reply>();
    // Queued for the window's thread: the answer never comes back inside
    // this call, so holding the lock here is safe.
    const int id = gui_.AskSiteQuestion(
        QuestionFor(origin),
        [self = shared_from_this(), name, answer](std::optional<platform::SiteAnswer> reply) {
          self->Answered(name, answer, reply);
        });
    it = open_.emplace(name, Question{id, 0, std::move(answer)}).first;
  }
  ++it->second.waiting;
  return std::make_unique<Wait>(shared_from_this(), name, it->second.answer);
}

void WindowSiteConsent::Answered(const std::string& origin, const std::shared_ptr<Reply>& answer,
                                 std::optional<platform::SiteAnswer> reply) {
  SiteDecision decision;
  if (reply) {
    decision = reply->allow ? SiteDecision{SiteDecision::Kind::kAllowed, reply->local_network}
                            : SiteDecision{SiteDecision::Kind::kDenied};
    std::string error;
    if (file_->Store(origin, decision, &error)) {
      base::AgentLogPrintf("The user chose \"%s\" for %s\n", session::DecisionWord(decision).c_str(),
                           origin.c_str());
    } else {
      // The pages waiting now still get the answer; the next ones are asked
      // again.
      base::AgentLogPrintf("The answer about %s is not kept: %s\n", origin.c_str(),
                           error.c_str());
    }
  }
  {
    std::lock_guard lock(answer->mutex);
    answer->decision = decision;
  }
  std::lock_guard lock(mutex_);
  auto it = open_.find(origin);
  if (it != open_.end() && it->second.answer == answer) open_.erase(it);
}

void WindowSiteConsent::Leave(const std::string& origin, const std::shared_ptr<Reply>& answer) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(origin);
  if (it == open_.end() || it->second.answer != answer) return;
  if (--it->second.waiting > 0) return;
  gui_.WithdrawSiteQuestion(it->second.id);
  open_.erase(it);
}

}  // namespace ombrel::shell
