#pragma once
// A stand-in for the user's decisions and the window that asks: decisions
// by origin, and questions that the test answers (or never answers).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/site_consent.h"

namespace ombrel::session::testing_support {

class FakeConsent : public SiteConsent {
 public:
  SiteDecision Decision(const std::string& origin) override {
    std::lock_guard lock(mutex_);
    auto it = decisions_.find(origin);
    return it == decisions_.end() ? SiteDecision{} : it->second;
  }

  std::unique_ptr<ConsentWait> Ask(const SiteOrigin& origin) override {
    std::lock_guard lock(mutex_);
    if (!can_ask_) return nullptr;
    asked_.push_back(CanonicalOrigin(origin));
    return std::make_unique<Wait>(this);
  }

  void Set(const std::string& origin, SiteDecision decision) {
    std::lock_guard lock(mutex_);
    decisions_[origin] = decision;
  }
  // Whether there is a window to ask through.
  void SetCanAsk(bool can) {
    std::lock_guard lock(mutex_);
    can_ask_ = can;
  }
  // The answer every question gets; nullopt: questions stay open.
  void SetReply(std::optional<SiteDecision> reply) {
    std::lock_guard lock(mutex_);
    reply_ = reply;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  int open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  class Wait : public ConsentWait {
   public:
    explicit Wait(FakeConsent* owner) : owner_(owner) { ++owner_->open_; }
    ~Wait() override {
      std::lock_guard lock(owner_->mutex_);
      --owner_->open_;
    }
    std::optional<SiteDecision> Answer() override {
      std::lock_guard lock(owner_->mutex_);
      return owner_->reply_;
    }

   private:
    FakeConsent* owner_;
  };

  std::mutex mutex_;
  std::map<std::string, SiteDecision> decisions_;
  bool can_ask_ = false;
  std::optional<SiteDecision> reply_;
  std::vector<std::string> asked_;
  int open_ = 0;
};

inline SiteDecision Allowed(bool local_network = false) {
  return {SiteDecision::Kind::kAllowed, local_network};
}
inline SiteDecision Denied() {
  return {SiteDecision::Kind::kDenied};
}

}  // namespace ombrel::session::testing_support
