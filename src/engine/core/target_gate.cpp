#include "engine/core/target_gate.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "base/agent_log.h"
#include "engine/core/engine_log.h"
#include "engine/core/run_context.h"
#include "platform/address_class.h"

namespace ombrel::engine {

namespace {

constexpr size_t kOriginLogMax = 200;

std::mutex g_public_mutex;
std::vector<platform::SockAddr> g_public_for_test;

bool PublicForTest(const platform::SockAddr& address) {
  std::lock_guard lock(g_public_mutex);
  return std::any_of(g_public_for_test.begin(), g_public_for_test.end(),
                     [&](const platform::SockAddr& a) {
                       return a.family() == address.family() && a.ip() == address.ip();
                     });
}

// The origin comes from the page's browser; it goes into the log as text
// that cannot start a line of its own.
std::string Printable(const std::string& text) {
  std::string out;
  // Bytes outside printable ASCII become '?', so "a\nb" logs as "a?b" and cannot forge a second
  // line; signed negative bytes fail the test too.
  for (char c : text.substr(0, kOriginLogMax)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

}  // namespace

bool TargetAllowed(const platform::SockAddr& address) {
  RunContext& run = ActiveRun();
  const TargetPolicy& policy = run.target_policy;
  if (!policy.public_only || policy.local_network) return true;
  const platform::AddressClass address_class = platform::ClassifyAddress(address);
  if (address_class == platform::AddressClass::kPublic || PublicForTest(address)) return true;
  // The flag is set before logging; it persists, so later completions of this run end as
  // forbidden.
  run.target_refused.store(true);
  const std::string ip = address.ip();
  const char* name = platform::AddressClassName(address_class);
  const std::string origin = Printable(policy.origin);
  LogPrintf("Target %s refused: %s address; the page of %s may reach public addresses only\n",
            ip.c_str(), name, origin.c_str());
  base::AgentLogPrintf(
      "Target %s refused: %s address; the page of %s may reach public addresses only\n", ip.c_str(),
      name, origin.c_str());
  return false;
}

bool ChecksTargets() {
  return ActiveRun().target_policy.public_only;
}

bool TargetRefused() {
  return ActiveRun().target_refused.load();
}

ScopedPublicForTest::ScopedPublicForTest(std::vector<platform::SockAddr> addresses) {
  std::lock_guard lock(g_public_mutex);
  // A second instance replaces the list rather than adding to it, and either destructor empties
  // it.
  g_public_for_test = std::move(addresses);
}

ScopedPublicForTest::~ScopedPublicForTest() {
  std::lock_guard lock(g_public_mutex);
  g_public_for_test.clear();
}

}  // namespace ombrel::engine
