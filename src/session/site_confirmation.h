#pragma once

// A test server confirms the page's site. A page names its test server
// ("testto") itself, so without this any site could aim a test's traffic
// (hundreds of megabytes of upload, port probes) at any server that answers.
// Before any test traffic, a test server that is not the page's own site is
// asked the same question the page's site answers about itself,
// "/spindra/maysite?dh=<site host>", and must permit the site.
//
// A connection without an Origin header comes from a program on this
// machine, not from a web page: it could send that traffic itself, and its
// tests need no confirmation (as it needs no consent).

#include <string>
#include <string_view>

#include "session/site_origin.h"

namespace ombrel::session {

struct SiteConfirmation {
  enum class Need {
    kNone,    // nothing to confirm: a local program, the page's own site, no server
    kAsk,     // the test server must permit site_host
    kRefuse,  // a page without a site of its own tests nowhere
  };
  Need need = Need::kNone;
  std::string site_host;
};

// What a run of a page of `origin` must settle about its test server.
// The test server is the page's own site when host (any case) and port are
// the origin's; a server text without a port names port 80, as the engine
// reads it.
SiteConfirmation ConfirmationNeeded(const PageOrigin& origin, std::string_view test_to);

// Asks the test server about site_host with the engine's HTTP client, on the
// calling thread's run (its target policy holds, and the address it resolves
// is the one the test will use). True only for an answer about site_host
// with '*' or '-' that came straight from that server. Logs why not.
bool TestServerConfirmsSite(std::string_view test_to, std::string_view site_host);

}  // namespace ombrel::session
