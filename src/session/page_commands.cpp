#include "session/page_commands.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/agent_log.h"
#include "base/form_codec.h"
#include "base/hex.h"
#include "engine/core/handle.h"
#include "platform/process.h"
#include "protocol/page_protocol.h"
#include "protocol/version.h"
#include "session/default_bindings.h"
#include "session/measurement.h"
#include "session/measurement_registry.h"
#include "session/message_format.h"
#include "session/page_limits.h"

namespace ombrel::session {

namespace page = protocol::page;

std::atomic<int> CurrentVersion{0};
std::atomic<int> CurrentBuild{0};

namespace {

using protocol::kVersionNumber;
constexpr int kBuildNumber = protocol::kVersionBuild;
constexpr std::string_view kAccessCode = "8#toWq4k62";
using protocol::kVersionText;

constexpr long long kEchoSliceMs = 100;
// How often a page waiting for the user's answer looks for it.
constexpr int64_t kConsentPollMs = 100;

constexpr std::string_view kNotPermitted =
    "Web tests for public users have not been permitted. To learn why please contact the test "
    "provider. To learn more about this click here.";

int64_t ExpiryFromEnvironment() {
  // Read once: end-to-end tests shorten the expiry without waiting three minutes.
  static const int64_t value = [] {
    const char* text = std::getenv("OMBREL_SESSION_EXPIRY_MS");
    long long ms = text ? ParseDecimal(text) : 0;
    return ms > 0 ? static_cast<int64_t>(ms) : int64_t{181'000};
  }();
  return value;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The text after `key` up to `stop` (or the end); "" when `key` is missing.
std::string ValueAfter(std::string_view text, std::string_view key, std::string_view stop) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  size_t from = at + key.size();
  size_t to = text.find(stop, from);
  if (to == std::string_view::npos) to = text.size();
  return std::string(text.substr(from, to - from));
}

}  // namespace

std::string FormEncode(std::string_view text) {
  return text.empty() ? "Z" : base::FormEncode(text);
}

std::string FormDecode(std::string_view text) {
  return text.empty() ? "Z" : base::FormDecode(text);
}

std::string CWebSocketSession::SiteHost() const {
  std::lock_guard lock(site_mutex_);
  return site_host_;
}

void CWebSocketSession::SetSiteHost(std::string host) {
  std::lock_guard lock(site_mutex_);
  site_host_ = std::move(host);
}

PageOrigin CWebSocketSession::Origin() const {
  std::lock_guard lock(site_mutex_);
  return origin_;
}

void CWebSocketSession::SetConnection(PageOrigin origin,
                                      std::shared_ptr<const std::atomic<bool>> closed) {
  std::lock_guard lock(site_mutex_);
  origin_ = std::move(origin);
  closed_ = std::move(closed);
}

bool CWebSocketSession::PageClosed() const {
  std::lock_guard lock(site_mutex_);
  return closed_ && closed_->load();
}

SessionSettings::SessionSettings() : session_expiry_ms(ExpiryFromEnvironment()) {}

QLNTestInstance::QLNTestInstance(SessionSettings settings)
    : settings_(std::move(settings)),
      clock_(settings_.clock ? settings_.clock : &platform::SystemClock()) {
  if (!settings_.deliver) settings_.deliver = DefaultDeliver();
  if (!settings_.http_get) settings_.http_get = DefaultHttpGet();
  if (!settings_.set_tickets_off) settings_.set_tickets_off = DefaultSetTicketsOff();
  if (!settings_.connection_leaving) settings_.connection_leaving = DefaultConnectionLeaving();
  if (!settings_.permission_asked) settings_.permission_asked = DefaultPermissionAsked();
}

QLNTestInstance::~QLNTestInstance() = default;

std::string QLNTestInstance::HelpLink(std::string_view path) const {
  return "https://" + settings_.help_host + std::string(path);
}

bool QLNTestInstance::WaitIdle(int64_t timeout_ms) const {
  // Real time on purpose: the workers run on real threads even when the
  // handler's clock is a fake one.
  for (int64_t waited = 0; workers_.load() != 0; waited += 5) {
    if (waited >= timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::shared_ptr<CWebSocketSession> QLNTestInstance::GetSession(int socket_id) {
  std::lock_guard lock(registry_mutex_);
  std::shared_ptr<CWebSocketSession> found;
  if (socket_id >= 0) {
    for (const auto& s : sessions_) {
      if (s->SocketId == socket_id) {
        found = s;
        found->LastActivity = clock_->NowMs();
        break;
      }
    }
  }
  if (!found) {
    found = std::make_shared<CWebSocketSession>(socket_id, clock_->NowMs());
    auto open = connections_.find(socket_id);
    if (open != connections_.end()) found->SetConnection(open->second.origin, open->second.closed);
    sessions_.push_back(found);
  }
  // Sessions held by a forwarding or test thread stay alive in that thread
  // after they leave the list.
  int64_t now = clock_->NowMs();
  std::erase_if(sessions_, [&](const std::shared_ptr<CWebSocketSession>& s) {
    return s != found && now - s->LastActivity.load() >= settings_.session_expiry_ms;
  });
  return found;
}

size_t QLNTestInstance::SessionCount() const {
  std::lock_guard lock(registry_mutex_);
  return sessions_.size();
}

void QLNTestInstance::ConnectionOpened(int socket_id, const std::optional<std::string>& origin) {
  PageOrigin record;
  if (origin) {
    record.present = true;
    record.site = ParseOrigin(*origin);
    record.text = LogSafe(*origin);
  }
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(registry_mutex_);
  for (const auto& s : sessions_) {
    if (s->SocketId == socket_id) s->SetConnection(record, closed);
  }
  connections_[socket_id] = Connection{std::move(record), std::move(closed)};
}

void QLNTestInstance::ConnectionClosed(int socket_id) {
  std::lock_guard lock(registry_mutex_);
  auto open = connections_.find(socket_id);
  if (open == connections_.end()) return;
  // Every session of the connection shares the word, also one that a test
  // still holds after it left the list.
  open->second.closed->store(true);
  connections_.erase(open);
  std::erase_if(sessions_, [&](const std::shared_ptr<CWebSocketSession>& s) {
    return s->SocketId == socket_id;
  });
}

void QLNTestInstance::SendNotPermitted(const std::shared_ptr<CWebSocketSession>& session) {
  SendToSession(session, page::AgentMessage(
                             page::msg::kSiteAnswerMismatch,
                             std::string(kNotPermitted) + HelpLink("/ombrel/support/ec_515.html")));
}

void QLNTestInstance::RefuseSite(const std::shared_ptr<CWebSocketSession>& session,
                                 const char* what, std::string_view site) {
  base::AgentLogPrintf("Origin %s is not permitted %s %s\n", session->Origin().text.c_str(), what,
                       LogSafe(site).c_str());
  SendNotPermitted(session);
}

std::optional<SiteDecision> QLNTestInstance::ConsentNeeded(const PageOrigin& origin) const {
  // A page served from this machine is the user's own, and a connection
  // without an Origin header is a program, not a page. An origin that is no
  // http(s) origin is refused before it gets this far.
  if (!origin.present || !origin.site || IsLoopbackOrigin(*origin.site)) return std::nullopt;
  if (!settings_.consent) return SiteDecision{};
  return settings_.consent->Decision(CanonicalOrigin(*origin.site));
}

bool QLNTestInstance::ConsentHolds(const CWebSocketSession& session) const {
  const PageOrigin origin = session.Origin();
  std::optional<SiteDecision> decision = ConsentNeeded(origin);
  if (!decision || decision->allowed()) return true;
  base::AgentLogPrintf("Origin %s is no longer allowed on this computer\n",
                       CanonicalOrigin(*origin.site).c_str());
  return false;
}

void QLNTestInstance::RefuseUnconsented(const std::shared_ptr<CWebSocketSession>& session,
                                        const char* why) {
  const PageOrigin origin = session->Origin();
  const std::string name = origin.site ? CanonicalOrigin(*origin.site) : origin.text;
  base::AgentLogPrintf("Origin %s %s; to allow it: ombrel sites allow %s\n", name.c_str(), why,
                       name.c_str());
  SendNotPermitted(session);
}

void QLNTestInstance::WithConsent(const std::shared_ptr<CWebSocketSession>& session,
                                  std::function<void()> then) {
  const PageOrigin origin = session->Origin();
  std::optional<SiteDecision> decision = ConsentNeeded(origin);
  if (!decision || decision->allowed()) {
    then();
    return;
  }
  if (decision->kind == SiteDecision::Kind::kDenied) {
    RefuseUnconsented(session, "is denied on this computer");
    return;
  }
  const std::string name = CanonicalOrigin(*origin.site);
  // One question per page at a time: a page cannot stack up waiting threads.
  if (session->ConsentPending.exchange(1) != 0) {
    base::AgentLogPrintf("Origin %s still waits for the user's answer\n", name.c_str());
    return;
  }
  std::shared_ptr<ConsentWait> wait =
      settings_.consent ? settings_.consent->Ask(*origin.site) : nullptr;
  if (!wait) {
    session->ConsentPending = 0;
    RefuseUnconsented(session, "is not allowed on this computer");
    return;
  }
  base::AgentLogPrintf("Asking the user whether origin %s may run tests\n", name.c_str());
  // The wait runs on a worker: the connection's own thread must stay free to
  // read the page's close, and other pages go on meanwhile.
  const bool started = StartWorker("consent", [this, session, wait, then = std::move(then)] {
    std::optional<SiteDecision> answer;
    const int64_t deadline = clock_->NowMs() + page_limits::kConsentWaitMs;
    while (!(answer = wait->Answer()) && !session->PageClosed() && clock_->NowMs() < deadline) {
      clock_->SleepMs(kConsentPollMs);
    }
    session->ConsentPending = 0;
    if (answer && answer->allowed()) {
      then();
    } else if (answer && answer->kind == SiteDecision::Kind::kDenied) {
      RefuseUnconsented(session, "was denied by the user");
    } else if (!session->PageClosed()) {
      RefuseUnconsented(session, "got no answer from the user");
    }
  });
  if (!started) {
    session->ConsentPending = 0;
    SendNotPermitted(session);
  }
}

engine::TargetPolicy QLNTestInstance::TargetPolicyOf(const CWebSocketSession& session) const {
  engine::TargetPolicy policy;
  const PageOrigin origin = session.Origin();
  if (!origin.present) return policy;
  if (!origin.site) {
    policy.public_only = true;
    policy.origin = origin.text;
    return policy;
  }
  policy.origin = CanonicalOrigin(*origin.site);
  policy.public_only = !IsLoopbackOrigin(*origin.site);
  if (policy.public_only && settings_.consent) {
    const SiteDecision decision = settings_.consent->Decision(policy.origin);
    policy.local_network = decision.allowed() && decision.local_network;
  }
  return policy;
}

namespace {

// Which running tests a page's test counts against: its origin's, or for a
// program without an Origin header none but the agent's.
std::string TestOriginKey(const PageOrigin& origin) {
  if (!origin.present) return "";
  return origin.site ? CanonicalOrigin(*origin.site) : origin.text;
}

}  // namespace

int QLNTestInstance::RunningTests(const std::string& origin_key) const {
  std::lock_guard lock(tests_mutex_);
  if (origin_key.empty()) return tests_running_;
  auto it = tests_by_origin_.find(origin_key);
  return it == tests_by_origin_.end() ? 0 : it->second;
}

std::shared_ptr<void> QLNTestInstance::TakeTestSlot(const CWebSocketSession& session) {
  std::shared_ptr<QLNTestInstance> self = weak_from_this().lock();
  if (!self) return nullptr;
  std::string key = TestOriginKey(session.Origin());
  {
    std::lock_guard lock(tests_mutex_);
    if (tests_running_ >= page_limits::kMaxTestsPerAgent) {
      base::AgentLogPrintf("Test refused: %d tests are running\n", tests_running_);
      return nullptr;
    }
    if (!key.empty() && tests_by_origin_[key] >= page_limits::kMaxTestsPerOrigin) {
      base::AgentLogPrintf("Test refused: %d tests of origin %s are running\n",
                           tests_by_origin_[key], key.c_str());
      return nullptr;
    }
    ++tests_running_;
    if (!key.empty()) ++tests_by_origin_[key];
  }
  class Slot {
   public:
    Slot(std::shared_ptr<QLNTestInstance> owner, std::string key)
        : owner_(std::move(owner)), key_(std::move(key)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      std::lock_guard lock(owner_->tests_mutex_);
      --owner_->tests_running_;
      if (!key_.empty() && --owner_->tests_by_origin_[key_] <= 0)
        owner_->tests_by_origin_.erase(key_);
    }

   private:
    std::shared_ptr<QLNTestInstance> owner_;
    std::string key_;
  };
  return std::make_shared<Slot>(std::move(self), std::move(key));
}

bool QLNTestInstance::SendToSocket(int socket_id, std::string_view text) {
  return SendToSession(GetSession(socket_id), text);
}

bool QLNTestInstance::SendToSession(const std::shared_ptr<CWebSocketSession>& session,
                                    std::string_view text) {
  if (!session) return false;
  std::string routed = MakeRoutedMessage(session->SocketId, text);
  if (!settings_.log_server.empty() && session->SiteHost() == settings_.log_server) {
    LogToServer(text);
  }
  bool delivered = settings_.deliver(routed);
  session->LastActivity = clock_->NowMs();
  return delivered;
}

void QLNTestInstance::HandleRoutedMessage(const std::string& routed) {
  if (!routed.starts_with("Skt=")) {
    base::AgentLogPrintf("\nHandle Message = %s without WebSocket\n", LogSafe(routed).c_str());
    return;
  }
  long long socket_number = GetParamNumber(routed, "Skt", -1);
  int socket_id =
      socket_number < 0 || socket_number > INT32_MAX ? -1 : static_cast<int>(socket_number);
  std::shared_ptr<CWebSocketSession> session = GetSession(socket_id);

  size_t at = routed.find(">!!");
  if (at == std::string::npos) return;
  std::string_view message = std::string_view(routed).substr(at + 1);
  std::optional<PageMessage> parsed = ParsePageMessage(message);
  if (!parsed) return;
  const PageMessage& m = *parsed;
  // Read when a command needs it: the user may take an origin back at any time.
  auto permitted = [&] { return session->Permitted.load() != 0 && ConsentHolds(*session); };

  if (m.group == page::group::kStatus) {
    SendToSession(session,
                  page::AgentMessage(page::msg::kStatusAnswer,
                                     session->TestKindCode.Get() + session->TestStatusCode.Get()));
  } else if (m.group == page::group::kVersion) {
    HandleGroup09(m, session);
  } else if (m.group == page::group::kSitePermission) {
    if (settings_.permission_asked) settings_.permission_asked(session->SocketId);
    HandleGroup10(m, session);
  } else if (m.group == page::group::kForward) {
    if (permitted()) StartForwarding(session, m.segment2);
  } else if (m.group == page::group::kTest) {
    if (!permitted()) return;
    std::shared_ptr<void> slot = TakeTestSlot(*session);
    if (!slot) {
      SendToSession(session, CQLNTest::BuildErrorMessage(engine::kErrTestBusy));
      return;
    }
    TestRequest request;
    request.owner = weak_from_this().lock();
    request.request_text = std::string(message);
    request.session_flag = session->SessionFlag.load();
    request.socket_id = session->SocketId;
    request.page = session;
    session->TestKindCode.Set(page::kind_code::kNone);
    session->TestStatusCode.Set(page::status_code::kTestAccepted);
    StartTestThread(std::move(request), std::move(slot));
  } else if (m.group == page::group::kTestFile) {
    if (!permitted()) return;
    std::ifstream file(settings_.test_file, std::ios::binary);
    if (!file) return;
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SendToSession(session, content);
  } else if (m.group == page::group::kDelayedEcho) {
    if (!permitted()) return;
    long long delay = ParseDecimal(m.segment1);
    if (delay > page_limits::kMaxDelayedEchoMs) {
      base::AgentLogPrintf("Delay %lld ms is above its limit %lld\n", delay,
                           static_cast<long long>(page_limits::kMaxDelayedEchoMs));
      SendToSession(session, CQLNTest::BuildErrorMessage(engine::kErrInvalidParameter));
      return;
    }
    // In slices, so that a page whose connection ends is not waited for: the
    // wait holds the thread that would read the page's close.
    auto gone = [&] {
      return session->PageClosed() ||
             (settings_.connection_leaving && settings_.connection_leaving(session->SocketId));
    };
    for (long long left = delay; left > 0; left -= kEchoSliceMs) {
      if (gone()) return;
      clock_->SleepMs(std::min<long long>(left, kEchoSliceMs));
    }
    if (gone()) return;
    SendToSession(session, page::AgentMessage(page::msg::kDelayedEchoAnswer,
                                              std::to_string(ParseDecimal(m.segment2))));
  } else if (m.group == page::group::kSiteAnswer) {
    if (settings_.permission_asked) settings_.permission_asked(session->SocketId);
    session->Permitted = 0;
    // A page may answer for its own host only; any page could claim another.
    if (!OriginAllows(session->Origin(), m.segment2, true)) {
      RefuseSite(session, "to answer for", m.segment2);
      return;
    }
    WithConsent(session, [this, session, answer = m.segment1, host = m.segment2] {
      HandleMayHostAnswer(answer, host, session);
    });
  } else if (m.group == page::group::kEncodedForward) {
    if (!permitted()) return;
    size_t q = m.segment2.find('?');
    if (q == std::string::npos) return;
    std::string encoded = FormEncode(std::string_view(m.segment2).substr(q + 1));
    // The encoding is safe in a log line already; the decoded text is the
    // page's own and may hold line ends.
    base::AgentLogPrintf("Encoded: %.200s\n", encoded.c_str());
    base::AgentLogPrintf("Decoded: %s\n", LogSafe(FormDecode(encoded)).c_str());
    StartForwarding(session, m.segment2.substr(0, q + 1) + encoded);
  } else if (m.group == page::group::kAgentVersion) {
    SendToSession(session, page::AgentMessage(page::msg::kAgentVersionAnswer, kVersionText));
  }
}

void QLNTestInstance::HandleGroup09(const PageMessage& m,
                                    const std::shared_ptr<CWebSocketSession>& session) {
  switch (m.code) {
    case page::version_code::kAccessCode:
      SendToSession(session,
                    page::AgentMessage(m.segment1 == kAccessCode ? page::msg::kProceed
                                                                 : page::msg::kAccessCodeRefused));
      break;
    case page::version_code::kNegotiate:
      SendToSession(session, page::AgentMessage(page::msg::kVersionAnswer, kVersionText));
      session->TestKindCode.Set(page::kind_code::kNone);
      session->TestStatusCode.Set(page::status_code::kVersionAsked);
      CheckEnvironmentVersion(m.segment1, m.segment2, session);
      break;
    case page::version_code::kUpdateNow: {
      // Any page can send this; only the user decides what runs on the
      // machine, and only for a site that was permitted (and that the user
      // has not taken back since).
      if (session->Permitted.load() == 0 || !ConsentHolds(*session)) {
        base::AgentLogPrintf("Update request of %s refused: its site is not permitted\n",
                             session->Origin().text.c_str());
        SendToSession(session, page::AgentMessage(page::msg::kSiteAnswerMismatch,
                                                  std::string(kNotPermitted) +
                                                      HelpLink("/ombrel/support/ec_515.html")));
        break;
      }
      SendToSession(session, page::AgentMessage(page::msg::kUpdateAccepted));
      session->TestKindCode.Set(page::kind_code::kNone);
      session->TestStatusCode.Set(page::status_code::kUpdateAccepted);
      const PageOrigin origin = session->Origin();
      const std::string asker = origin.present ? origin.text : std::string("a local program");
      if (settings_.request_app_update) settings_.request_app_update(asker);
      break;
    }
    case page::version_code::kContinueWithoutUpdate:
      session->TestKindCode.Set(page::kind_code::kNone);
      if (session->UpdateOptional.load() == 0) {
        session->TestStatusCode.Set(page::status_code::kUpdateImpossible);
        SendToSession(session,
                      page::AgentMessage(page::msg::kUpdateRequired.WithEnd(95),
                                         "The test cannot proceed without an update. For more "
                                         "information click here. " +
                                             HelpLink("/ombrel/support/soupdate.html?cv=") +
                                             std::to_string(CurrentVersion.load()) +
                                             "&min=" + std::to_string(session->MinVersion.load()) +
                                             "&max=" + std::to_string(session->MaxVersion.load())));
      } else {
        session->TestStatusCode.Set(page::status_code::kUpdateNotNeeded);
        SendToSession(session, page::AgentMessage(page::msg::kProceed));
      }
      break;
    default:
      break;
  }
}

void QLNTestInstance::CheckEnvironmentVersion(std::string_view min, std::string_view max,
                                              const std::shared_ptr<CWebSocketSession>& session) {
  auto clamp_int = [](long long v) {
    return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
  };
  const int min_version = clamp_int(ParseDecimal(min));
  const int max_version = clamp_int(ParseDecimal(max));
  session->MinVersion = min_version;
  session->MaxVersion = max_version;
  CurrentVersion = kVersionNumber;
  CurrentBuild = kBuildNumber;
  const int current = kVersionNumber;
  const std::string range_query = std::to_string(current) + "&min=" + std::to_string(min_version) +
                                  "&max=" + std::to_string(max_version);
  const bool in_range = min_version <= current && current <= max_version;

  int major = -1, minor = -1;
  bool known = settings_.server_app_version && settings_.server_app_version(&major, &minor) == 0;
  if (!known) {
    if (!in_range) {
      SendToSession(session, page::AgentMessage(
                                 page::msg::kUpdateRequired.WithEnd(93),
                                 "An update to the test environment is required. Click "
                                 "here for information " +
                                     HelpLink("/ombrel/support/soupdate.html?cv=") + range_query));
    } else {
      SendToSession(session, page::AgentMessage(page::msg::kProceed));
    }
    return;
  }
  const int server = clamp_int(ParseDecimal(std::to_string(major) + std::to_string(minor)));
  if (in_range) {
    session->UpdateOptional = 1;
    if (current < server && server <= max_version) {
      SendToSession(session,
                    page::AgentMessage(page::msg::kUpdateOffered,
                                       "There is an update for the test environment available. "
                                       "Would you like to update?"));
    } else {
      SendToSession(session, page::AgentMessage(page::msg::kNoUpdateNeeded));
    }
  } else if (server < min_version || server > max_version) {
    session->UpdateOptional = 1;
    // The segment end is counted from the text, so the page shows the whole
    // sentence and a link that starts with the address.
    const std::string text =
        "An update to the test environment is necessary. The version on the server is not "
        "compatible.";
    SendToSession(session, page::AgentMessageWithLink(
                               page::msg::kUpdateRequired, text,
                               HelpLink("/ombrel/support/ombrelupdatenotcompatible.html")));
  } else {
    session->UpdateOptional = 0;
    SendToSession(session,
                  page::AgentMessage(page::msg::kUpdateOffered,
                                     "A necessary test environment update is available, would "
                                     "you like to update?"));
  }
}

void QLNTestInstance::HandleGroup10(const PageMessage& m,
                                    const std::shared_ptr<CWebSocketSession>& session) {
  if (m.segment1.empty() || m.segment2.empty()) return;
  session->Permitted = 0;
  std::string request = m.segment2 + "&cci=yes";

  // The site that asks: named by "mh=", else the host of the page's own
  // address, else (a wildcard address) the host the page asks about.
  std::string asking;
  if (Contains(request, "mh=")) {
    asking = ValueAfter(request, "mh=", "&cci");
  } else {
    std::string host_part = m.segment1.substr(0, m.segment1.find('/'));
    asking = Contains(host_part, "*") ? ValueAfter(request, "dh=", "&cci") : host_part;
  }
  // Whatever the page names, a browser's page is asked about, and fetches
  // from, the site it came from and no other.
  if (!OriginAllows(session->Origin(), asking, false)) {
    RefuseSite(session, "to ask for", asking);
    return;
  }
  WithConsent(session, [this, session, request = std::move(request), asking = std::move(asking)] {
    ContinueGroup10(session, request, asking);
  });
}

void QLNTestInstance::ContinueGroup10(const std::shared_ptr<CWebSocketSession>& session,
                                      std::string request, std::string asking) {
  session->SetSiteHost(std::move(asking));

  // The question is about the host only, never its port.
  size_t dh = request.find("dh=");
  size_t cci = request.find("&cci=");
  if (dh != std::string::npos && cci != std::string::npos && cci >= dh + 3) {
    std::string asked = request.substr(dh + 3, cci - dh - 3);
    size_t colon = asked.find(':');
    if (colon != std::string::npos) {
      request = "/spindra/maysite?dh=" + asked.substr(0, colon) + request.substr(cci);
    }
  }

  session->TestKindCode.Set(page::kind_code::kNone);
  session->TestStatusCode.Set(page::status_code::kPermissionAsked);
  if (Contains(request, "/spindra/maysite?dh=")) {
    StartForwarding(session, std::move(request));
  } else {
    base::AgentLogPrintf("msfniv");
  }
}

bool QLNTestInstance::StartWorker(const char* name, std::function<void()> body) {
  std::shared_ptr<QLNTestInstance> self = weak_from_this().lock();
  if (!self) {
    // Not owned by a shared_ptr: a thread could outlive the handler.
    base::AgentLogPrintf("StartThread failed\n");
    return false;
  }
  workers_.fetch_add(1);
  try {
    std::thread([self, name, body = std::move(body)] {
      platform::SetThreadName(name);
      body();
      self->workers_.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    workers_.fetch_sub(1);
    base::AgentLogPrintf("StartThread failed\n");
    return false;
  }
  return true;
}

void QLNTestInstance::StartForwarding(const std::shared_ptr<CWebSocketSession>& session,
                                      std::string request) {
  std::string site = session->SiteHost();
  const PageOrigin origin = session->Origin();
  if (origin.site && site.empty()) site = OriginAuthority(*origin.site);
  if (!OriginAllows(origin, site, false)) {
    RefuseSite(session, "to fetch from", site);
    return;
  }
  int socket_id = session->SocketId;
  StartWorker("forward-get", [this, site = std::move(site), request = std::move(request),
                              socket_id] { ForwardGet(site, request, socket_id); });
}

void QLNTestInstance::StartTestThread(TestRequest request, std::shared_ptr<void> slot) {
  auto shared = std::make_shared<TestRequest>(std::move(request));
  StartWorker("test", [shared, slot = std::move(slot)]() mutable {
    RunTestRequest(std::move(*shared));
    // Given back before the worker counts as done, so a test that has ended
    // is never still counted.
    slot.reset();
  });
}

void QLNTestInstance::ForwardGet(const std::string& site_host_copy, const std::string& request,
                                 int socket_id) {
  std::shared_ptr<CWebSocketSession> session = GetSession(socket_id);
  // The fetch is held to what the page's tests may reach; without a run of
  // its own it would reach whatever the process may.
  engine::RunContextRef run = engine::NewRunContext();
  if (!run) {
    base::AgentLogPrintf("Forwarded request dropped: no memory for its run\n");
    return;
  }
  run->target_policy = TargetPolicyOf(*session);
  engine::ScopedRun attached(std::move(run));
  std::optional<std::string> checked = ForwardPath(request);
  if (!checked) {
    base::AgentLogPrintf("Forwarded request refused: %s\n", LogSafe(request).c_str());
    SendToSession(session, page::AgentMessage(page::msg::kSiteAnswerMismatch,
                                              std::string(kNotPermitted) +
                                                  HelpLink("/ombrel/support/ec_515.html")));
    return;
  }
  const std::string path = std::move(*checked);
  if (Contains(path, "bin")) {
    session->TestKindCode.Set(page::kind_code::kNone);
    session->TestStatusCode.Set(page::status_code::kFetchingBinary);
  }
  if (Contains(path, "kvr")) {
    session->TestKindCode.Set(page::kind_code::kNone);
    session->TestStatusCode.Set(page::status_code::kFetchingConfiguration);
  }
  if (Contains(path, "ticket")) {
    session->TicketsOff.store(1);
    if (settings_.set_tickets_off) settings_.set_tickets_off();
  }

  std::string host = session->SiteHost();
  if (host.empty()) host = site_host_copy;
  const PageOrigin origin = session->Origin();
  if (!OriginAllows(origin, host, false)) {
    RefuseSite(session, "to fetch from", host);
    return;
  }
  // A page served over https gets its site's files over https or not at
  // all: in plain text anyone on the way could change what the page reads.
  if (origin.site && origin.site->scheme == "https") host.insert(0, kHttpsPrefix);
  std::string body;
  int status = settings_.http_get(host, path, &body);

  if (status == 200) {
    if (body.empty()) return;
    bool binary = std::any_of(body.begin(), body.end(), [](char c) {
      auto b = static_cast<unsigned char>(c);
      return b == 0 || b >= 0x80;
    });
    const std::string meta = "msgtype=filedata&filename=" + path +
                             "&format=" + (binary ? "binary" : "string") +
                             "&length=" + std::to_string(body.size());
    const size_t chunk_bytes = std::max<size_t>(settings_.chunk_bytes, 1);
    for (size_t offset = 0; offset < body.size(); offset += chunk_bytes) {
      if (offset > 0) clock_->SleepMs(settings_.chunk_pause_ms);
      size_t length = std::min(chunk_bytes, body.size() - offset);
      std::string_view chunk = std::string_view(body).substr(offset, length);
      std::string chunk_text;
      if (binary) {
        chunk_text = base::HexEncode(chunk);
      } else {
        chunk_text = std::string(chunk);
      }
      if (Contains(path, "maysite")) {
        HandleMayHostAnswer(chunk_text, ValueAfter(path, "dh=", "&"), session);
        continue;
      }
      if (Contains(path, "ticket")) NoteTicketAnswer(chunk_text, *session);
      const bool last = offset + length >= body.size();
      std::string p = meta + "&chunkstart=" + std::to_string(offset) +
                      "&chunksize=" + std::to_string(length) + "&eof=" + (last ? "yes" : "no") +
                      "&data=";
      std::string message = page::BuildAgentHeader(
          page::msg::kFileData.WithEnd(static_cast<int>(page::kHeaderLength + p.size())));
      message.reserve(message.size() + p.size() + chunk_text.size());
      message += p;
      message += chunk_text;
      chunk_text.clear();
      chunk_text.shrink_to_fit();
      // A page that has gone away gets no more chunks.
      if (!SendToSession(session, message)) return;
    }
    return;
  }
  if (status == 403) {
    if (Contains(path, "initiate.js")) {
      SendToSession(session, page::AgentMessage(page::msg::kPermissionFetchRefused,
                                                std::string(kNotPermitted) +
                                                    HelpLink("/ombrel/support/ec_515.html")));
    }
    return;
  }
  if (Contains(path, "actiontext")) {
    SendToSession(session,
                  page::AgentMessage(page::msg::kError,
                                     "An error occurred when trying to initiate the requested "
                                     "end of test action."));
    return;
  }
  std::string name = path.substr(path.rfind('/') + 1);
  std::string text =
      name + " failed to resolve (" + std::to_string(status) + "). Click for further help.";
  SendToSession(session, page::AgentMessageWithLink(page::msg::kForwardFailed, text,
                                                    HelpLink("/ombrel/support/ec_503.html?file=") +
                                                        std::to_string(status) + ";" + name));
}

void QLNTestInstance::NoteTicketAnswer(std::string_view text, CWebSocketSession& session) {
  std::vector<std::string_view> fields;
  size_t from = 0;
  for (;;) {
    size_t comma = text.find(',', from);
    fields.push_back(
        text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  session.SessionFlag = (fields.size() < 3 || fields[2] == "n") ? 0 : 1;
}

void QLNTestInstance::HandleMayHostAnswer(std::string_view answer, std::string_view host,
                                          const std::shared_ptr<CWebSocketSession>& session) {
  const std::optional<char> verdict = SiteAnswerVerdict(answer, host);
  if (!verdict) {
    SendToSession(session, page::AgentMessage(page::msg::kSiteAnswerMismatch,
                                              std::string(kNotPermitted) +
                                                  HelpLink("/ombrel/support/ec_515.html")));
    return;
  }
  switch (*verdict) {
    case '*':
      session->Permitted = 1;
      SendToSession(session,
                    page::AgentMessage(page::msg::kSitePermitted, page::kPermittedVersion));
      break;
    case '-':
      session->Permitted = 1;
      SendToSession(session, page::AgentMessage(page::msg::kSitePermittedWithSession,
                                                page::kPermittedVersion));
      break;
    case 'X':
      SendToSession(session,
                    page::AgentMessage(
                        page::msg::kSiteNotPermitted,
                        "The domain the test environment is running on isn't "
                        "permitted. Please contact the test provider. For more information, or to "
                        "contact us click here." +
                            HelpLink("/ombrel/support/ec_502.html?url=") + std::string(host)));
      break;
    case 'L':
      SendToSession(session,
                    page::AgentMessage(
                        page::msg::kTestLimitReached,
                        "You have reached the test limit set by the server. "
                        "Contact your provider to learn more. To read more about this click here." +
                            HelpLink("/ombrel/support/ec_511.html")));
      break;
    default:
      SendToSession(session,
                    page::AgentMessage(page::msg::kUnknownSiteAnswer, "Unknown Mayhost Response"));
      break;
  }
}

void QLNTestInstance::LogToServer(std::string_view text) {
  std::string path = "/spindra/ombrellog?";
  if (Contains(text, ".bin")) {
    path += "Bin File Sent";
  } else {
    path += text;
  }
  // Blanks and control bytes would end the request line early or split it
  // into extra header lines; they travel percent-encoded.
  std::string safe;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      base::AppendPercentByte(&safe, c);
    } else {
      safe += ch;
    }
  }
  std::string ignored;
  settings_.http_get(settings_.log_server, safe, &ignored);
}

}  // namespace ombrel::session
