#pragma once

// The one check every address the engine sends anything to passes: the
// calling thread's run says what it may reach (run_context.h). A page from a
// web site reaches public unicast addresses only, unless its user allowed
// that site the local network as well.
//
// A refusal is logged with the address and its class, in the run's log and
// in the agent's, and marked on the run, which then ends as forbidden.

#include <vector>

#include "platform/socket.h"

namespace ombrel::engine {

// Whether the calling thread's run may send to address. Logs and marks the
// run when not.
bool TargetAllowed(const platform::SockAddr& address);

// Whether the calling thread's run has its targets checked at all (a page
// from a web site). Such a run resolves every name itself, also when a proxy
// would resolve it otherwise, because only what was resolved can be checked.
bool ChecksTargets();

// Whether a target of the calling thread's run was refused.
bool TargetRefused();

// Test support: while one lives, the gate takes these addresses for public
// ones, so that loopback servers can stand in for test servers on the
// internet beside refused loopback targets. Ports are ignored.
class ScopedPublicForTest {
 public:
  explicit ScopedPublicForTest(std::vector<platform::SockAddr> addresses);
  ~ScopedPublicForTest();
  ScopedPublicForTest(const ScopedPublicForTest&) = delete;
  ScopedPublicForTest& operator=(const ScopedPublicForTest&) = delete;
};

}  // namespace ombrel::engine
