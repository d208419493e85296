/*
 * Keeps the user's per-origin allow and deny decisions in a small text file of "origin word"
 * lines. ParseSiteDecisions accepts only canonical origin spellings and at most kMaxDecisions
 * distinct origins, reporting other lines by number; FormatSiteDecisions writes the map back under
 * a fixed header. SiteDecisionFile reads the file with a size bound on every Load and Find, and
 * parses through a cache keyed by the exact file text, so notes about bad lines repeat only when
 * the text changes. Store takes a separate lock file by polling, rereads and edits the decisions,
 * and replaces the file atomically with mode 0600.
 */
#include "session/site_consent.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "base/agent_log.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/instance_lock.h"

namespace ombrel::session {
namespace {

// The user writes a few lines; anything far beyond is no decision file.
constexpr size_t kMaxFileBytes = 256 * 1024;
// Applies both when parsing a file and when Store adds a new origin.
constexpr size_t kMaxDecisions = 1000;
// Another writer holds the lock only while it rewrites a small file.
constexpr int64_t kLockWaitMs = 5000;
// With the 5000 ms wait this is roughly a thousand attempts.
constexpr int64_t kLockPollMs = 5;

constexpr std::string_view kHeader =
    "# Web sites allowed or denied on this computer, one origin a line.\n"
    "# Change it with \"ombrel sites\" or in the window of Ombrel.\n";

// The trailing '\r' is stripped so files with CRLF line ends parse the same.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Splits on runs of spaces and tabs and yields no empty words, so "a  b" gives "a" and "b".
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// words[0] is the origin, which the caller checks; only "allow", "allow local-network" and "deny"
// are accepted, exactly, with no extra words.
std::optional<SiteDecision> ParseDecision(const std::vector<std::string_view>& words) {
  if (words.size() == 2 && words[1] == "allow") return SiteDecision{SiteDecision::Kind::kAllowed};
  if (words.size() == 3 && words[1] == "allow" && words[2] == "local-network")
    return SiteDecision{SiteDecision::Kind::kAllowed, true};
  if (words.size() == 2 && words[1] == "deny") return SiteDecision{SiteDecision::Kind::kDenied};
  return std::nullopt;
}

// The file as it is now; nullopt when there is none (or it cannot be read).
std::optional<std::string> ReadBounded(const std::string& path, bool* too_large) {
  *too_large = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads one byte more than the limit, so a file of exactly kMaxFileBytes passes and any longer
  // file is detected; the buffer is then cut to the bytes actually read.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) {
    *too_large = true;
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::string> NormaliseOriginText(std::string_view text) {
  if (text.ends_with('/')) text.remove_suffix(1);
  std::optional<SiteOrigin> origin = ParseOrigin(text);
  if (!origin) return std::nullopt;
  return CanonicalOrigin(*origin);
}

// An undecided entry has no word; FormatSiteDecisions skips it.
std::string DecisionWord(const SiteDecision& decision) {
  switch (decision.kind) {
    case SiteDecision::Kind::kAllowed:
      return decision.local_network ? "allow local-network" : "allow";
    case SiteDecision::Kind::kDenied:
      return "deny";
    case SiteDecision::Kind::kUndecided:
      break;
  }
  return "";
}

// Every line is counted from 1, blank and comment lines included, so reported numbers match the
// file; text after '#' is ignored.
SiteDecisions ParseSiteDecisions(std::string_view text, std::vector<int>* bad_lines) {
  SiteDecisions out;
  int number = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    from = end + 1;
    ++number;
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const std::vector<std::string_view> words = Words(line);
    std::optional<SiteDecision> decision = ParseDecision(words);
    // words is never empty here, since the trimmed line is not empty.
    std::optional<SiteOrigin> origin = ParseOrigin(words.front());
    // Only the canonical spelling: what this program writes. A line someone
    // spelled otherwise is named, not guessed at.
    if (!decision || !origin || CanonicalOrigin(*origin) != words.front() ||
        (out.size() >= kMaxDecisions && !out.contains(std::string(words.front())))) {
      if (bad_lines) bad_lines->push_back(number);
      continue;
    }
    // A later line for the same origin overrides an earlier one.
    out[std::string(words.front())] = *decision;
  }
  return out;
}

std::string FormatSiteDecisions(const SiteDecisions& decisions) {
  std::string text(kHeader);
  for (const auto& [origin, decision] : decisions) {
    if (decision.kind == SiteDecision::Kind::kUndecided) continue;
    text += origin + " " + DecisionWord(decision) + "\n";
  }
  return text;
}

SiteDecisionFile::SiteDecisionFile(std::string path, std::function<void(const std::string&)> note)
    : path_(std::move(path)), note_(std::move(note)) {
  if (!note_) note_ = [](const std::string& line) { base::AgentLogPrintf("%s\n", line.c_str()); };
}

// The cache is changed from a const method, so cache_mutex_ guards it; identical text returns the
// earlier result without noting bad lines again.
SiteDecisions SiteDecisionFile::Parse(const std::string& text) const {
  std::lock_guard lock(cache_mutex_);
  if (cached_text_ && *cached_text_ == text) return cached_;
  std::vector<int> bad;
  SiteDecisions decisions = ParseSiteDecisions(text, &bad);
  for (int line : bad) {
    note_(path_ + ": line " + std::to_string(line) + " is not a site decision; left out");
  }
  cached_text_ = text;
  cached_ = decisions;
  return decisions;
}

// A missing or unreadable file gives no decisions; an oversized one is also noted.
SiteDecisions SiteDecisionFile::Load() const {
  bool too_large = false;
  std::optional<std::string> text = ReadBounded(path_, &too_large);
  if (too_large) {
    note_(path_ + " is larger than " + std::to_string(kMaxFileBytes) +
          " bytes; no site decision read from it");
  }
  if (!text) return {};
  return Parse(*text);
}

// Rereads the file on every call, so edits by the user or another process count at once; an absent
// origin gives a default SiteDecision.
SiteDecision SiteDecisionFile::Find(const std::string& origin) const {
  SiteDecisions all = Load();
  auto it = all.find(origin);
  return it == all.end() ? SiteDecision{} : it->second;
}

bool SiteDecisionFile::Store(const std::string& origin, const SiteDecision& decision,
                             std::string* error) const {
  // A lock file of its own: the decision file is replaced by every write, so
  // a lock on it would be a lock on a file that is gone.
  const std::string lock_path = path_ + ".lock";
  platform::InstanceLock lock;
  // kFailed is an error reported at once; any other state not held means another writer has the
  // lock, so this polls until about kLockWaitMs has passed.
  for (int64_t waited = 0;; waited += kLockPollMs) {
    int lock_error = 0;
    lock = platform::InstanceLock::Acquire(lock_path, &lock_error);
    if (lock.held()) break;
    if (lock.state() == platform::InstanceLock::State::kFailed) {
      *error = "cannot lock " + lock_path + ": " + std::strerror(lock_error);
      return false;
    }
    if (waited >= kLockWaitMs) {
      *error = lock_path + " stayed locked for " + std::to_string(kLockWaitMs) + " ms";
      return false;
    }
    platform::SleepMs(kLockPollMs);
  }
  bool too_large = false;
  // Reread under the lock, so a decision stored by another writer meanwhile is not lost.
  std::optional<std::string> text = ReadBounded(path_, &too_large);
  if (too_large) {
    *error = path_ + " is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return false;
  }
  SiteDecisions decisions = text ? Parse(*text) : SiteDecisions{};
  if (decision.kind == SiteDecision::Kind::kUndecided) {
    // Storing kUndecided forgets the origin; if it was not there, nothing is rewritten.
    if (!decisions.erase(origin)) return true;
  } else {
    // Replacing an existing origin's decision is allowed even at the limit.
    if (!decisions.contains(origin) && decisions.size() >= kMaxDecisions) {
      *error = "there are already " + std::to_string(kMaxDecisions) +
               " site decisions; forget some first";
      return false;
    }
    decisions[origin] = decision;
  }
  // Whom the user trusts is nobody else's business: readable by the user only.
  if (int e = platform::WriteFileAtomically(path_, FormatSiteDecisions(decisions), 0600)) {
    *error = "cannot write " + path_ + ": " + std::strerror(e);
    return false;
  }
  return true;
}

}  // namespace ombrel::session
