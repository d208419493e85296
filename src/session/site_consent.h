#pragma once

// The user's word on which web sites may use this computer for tests. Every
// page the user opens can reach the agent on loopback, so a page from a web
// site is served only once the user has allowed its origin: on the command
// line, or by answering the window's question. The decisions live in a small
// text file beside the configuration file, one origin a line.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/site_origin.h"

namespace ombrel::session {

struct SiteDecision {
  enum class Kind { kUndecided, kAllowed, kDenied };
  Kind kind = Kind::kUndecided;
  // Allowed to reach devices on the user's own network as well, not only
  // public addresses.
  bool local_network = false;

  bool allowed() const { return kind == Kind::kAllowed; }
  bool operator==(const SiteDecision&) const = default;
};

// Decisions by canonical origin ("scheme://host:port").
using SiteDecisions = std::map<std::string, SiteDecision>;

// The canonical origin of a text the user gives ("https://a.example",
// "http://a.example:8080/"; one trailing '/' is forgiven); nullopt when it is
// no http(s) origin.
std::optional<std::string> NormaliseOriginText(std::string_view text);

// How the file and the command line word a decision: "allow",
// "allow local-network" or "deny".
std::string DecisionWord(const SiteDecision& decision);

// The file's lines: "<origin> allow", "<origin> allow local-network",
// "<origin> deny", comments after '#', blank lines. A line that says anything
// else is left out and its number added to *bad_lines; of two lines for one
// origin the later one counts.
SiteDecisions ParseSiteDecisions(std::string_view text, std::vector<int>* bad_lines);
std::string FormatSiteDecisions(const SiteDecisions& decisions);

// The decision file. Readers take the file as the last writer left it;
// writers change it under a lock and replace it whole, so two processes
// that decide at the same time both keep their decision.
class SiteDecisionFile {
 public:
  // note receives the lines worth a log line (left-out lines, write
  // failures); the agent's log when empty.
  explicit SiteDecisionFile(std::string path, std::function<void(const std::string&)> note = {});

  const std::string& path() const { return path_; }

  // Every decision. A missing or unreadable file has none; a file beyond its
  // size bound is read as none, with a note.
  SiteDecisions Load() const;
  SiteDecision Find(const std::string& origin) const;

  // Records the decision about origin (a canonical origin); kUndecided
  // forgets it. False, with *error saying why, when the file could not be
  // changed (the lock not had in time, a full list, a failed write).
  bool Store(const std::string& origin, const SiteDecision& decision, std::string* error) const;

 private:
  SiteDecisions Parse(const std::string& text) const;

  std::string path_;
  std::function<void(const std::string&)> note_;
  // The last text read and what it said, so an unchanged file is neither
  // parsed nor complained about again on every page's request.
  mutable std::mutex cache_mutex_;
  mutable std::optional<std::string> cached_text_;
  mutable SiteDecisions cached_;
};

// One page waiting for the user's answer about its origin. Dropping it takes
// the page out of the question; the question closes when nobody waits.
class ConsentWait {
 public:
  virtual ~ConsentWait() = default;
  // nullopt while the question is open; then the answer, kUndecided when
  // the question was closed without one.
  virtual std::optional<SiteDecision> Answer() = 0;
};

// Where the session learns what the user decided, and asks.
class SiteConsent {
 public:
  virtual ~SiteConsent() = default;
  virtual SiteDecision Decision(const std::string& origin) = 0;
  // Puts the question to the user; null when nobody can be asked (no
  // window, too many questions open).
  virtual std::unique_ptr<ConsentWait> Ask(const SiteOrigin& origin) = 0;
};

// The decisions of the file, with nobody to ask: an agent without a window.
class FileSiteConsent : public SiteConsent {
 public:
  explicit FileSiteConsent(std::shared_ptr<const SiteDecisionFile> file) : file_(std::move(file)) {}
  SiteDecision Decision(const std::string& origin) override { return file_->Find(origin); }
  std::unique_ptr<ConsentWait> Ask(const SiteOrigin&) override { return nullptr; }

 private:
  std::shared_ptr<const SiteDecisionFile> file_;
};

}  // namespace ombrel::session
