// Origins, sites and forwarded requests over arbitrary bytes. A path that
// passes must stay under the folder, inside the request line and on the
// page's site; a site that an origin allows must name that origin's host.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/site_origin.h"

using namespace ombrel::session;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (std::optional<std::string> path = ForwardPath(text)) {
    Check(path->starts_with("/spindra/"));
    const std::string_view p = std::string_view(*path).substr(0, path->find('?'));
    Check(p.find("/../") == std::string_view::npos && !p.ends_with("/.."));
    Check(p.find("/./") == std::string_view::npos && !p.ends_with("/."));
    Check(p.find("//") == std::string_view::npos);
    for (char ch : *path) {
      auto c = static_cast<unsigned char>(ch);
      Check(c > 0x20 && c < 0x7F);
    }
  }

  // The input split once: an origin before the first newline, a site after it.
  const size_t nl = text.find('\n');
  const std::string_view header = text.substr(0, nl);
  const std::string_view site =
      nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  PageOrigin origin{true, ParseOrigin(header), std::string(header)};
  if (origin.site) {
    Check(origin.site->scheme == "http" || origin.site->scheme == "https");
    Check(origin.site->port > 0 && origin.site->port <= 65535);
    Check(OriginAllows(origin, OriginAuthority(*origin.site), false));
    Check(OriginAllows(origin, origin.site->host, true));
  }
  if (OriginAllows(origin, site, false) || OriginAllows(origin, site, true)) {
    Check(origin.site.has_value());
    const std::string& host = origin.site->host;
    Check(site.size() >= host.size());
    for (size_t i = 0; i < host.size(); ++i) {
      Check(std::tolower(static_cast<unsigned char>(site[i])) == host[i]);
    }
    Check(site.size() == host.size() || site[host.size()] == ':');
  }
  Check(LogSafe(text).size() <= 200 * 3 + 3);
  return 0;
}
