#pragma once

// What a page's browser connection may reach. The browser sets the Origin
// header of the WebSocket upgrade and no script can change it, so it is the
// one word about the page that the page itself cannot forge: a page may only
// be permitted for, and fetch from, the site it was loaded from.

#include <optional>
#include <string>
#include <string_view>

#include "base/form_codec.h"

namespace ombrel::session {

struct SiteOrigin {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
  int port = 0;        // the scheme's default when the origin names none
  bool explicit_port = false;
};

// The Origin the upgrade of a page's connection carried.
struct PageOrigin {
  bool present = false;            // the upgrade carried an Origin header
  std::optional<SiteOrigin> site;  // that header as an http(s) origin
  std::string text;                // as it was sent, for log lines
};

// The serialised origin of an http(s) page ("scheme://host[:port]", nothing
// after it); nullopt for anything else ("null", other schemes, user names,
// paths, a port beyond 65535).
std::optional<SiteOrigin> ParseOrigin(std::string_view header);

// Whether a page of this origin may reach the site "host[:port]" (host_only:
// whether a site answer for that host counts). A connection without an Origin
// header is a local program and may reach any site; one whose Origin is no
// http(s) origin ("null" of a sandboxed frame, say) may reach none.
bool OriginAllows(const PageOrigin& origin, std::string_view site, bool host_only);

// Whether "host[:port]" names the origin's host and port; a missing port is
// the origin scheme's default. Host names compare without regard to case.
bool SiteMatchesOrigin(std::string_view site, const SiteOrigin& origin);

// Whether a site answer's host is the origin's host. A port, when the text
// carries one, must be the origin's.
bool HostMatchesOrigin(std::string_view host, const SiteOrigin& origin);

// What a site answer ("/spindra/maysite", form-encoded) says about host: the
// character after the host ('*' and '-' permit, 'X', 'L' and any other do
// not), '\0' for an answer that is only the host, nullopt for an answer about
// another host.
std::optional<char> SiteAnswerVerdict(std::string_view answer, std::string_view host);

// "host" or "host:port" as the origin names it, for the HTTP client.
std::string OriginAuthority(const SiteOrigin& origin);

// "scheme://host:port", the port always written out: one text per origin,
// however the page or the user spelled it, for decisions kept about it.
std::string CanonicalOrigin(const SiteOrigin& origin);

// Whether a page of this origin was served from this machine itself
// (127.0.0.0/8, [::1], localhost and names under .localhost): such a page is
// the user's own, like the demo page, and needs nobody's consent.
bool IsLoopbackOrigin(const SiteOrigin& origin);

// The path a forwarded request fetches on the page's site: the request's
// text after "spindra/" (all of it when it has none) under "/spindra/", with
// runs of '/' in the path folded into one. nullopt when the request could
// leave that folder or the request line: dot-segments (also percent-encoded),
// encoded or back slashes, an absolute or scheme-relative URL, and blanks,
// control or non-ASCII bytes in what is fetched.
std::optional<std::string> ForwardPath(std::string_view request);

// Page-chosen text fit for one log line.
using base::LogSafe;

}  // namespace ombrel::session
