/*
 * Parses the Origin header of a page's connection into scheme, host and port, and compares site
 * texts against it. It also decides whether an origin is this machine's own and builds the path a
 * forwarded request may fetch. Every parse rejects rather than repairs: ParseOrigin and the two
 * site matchers share ParseAuthority, so a host or port is accepted under one rule everywhere.
 * Ports missing from the text take the scheme's default, which makes "a.example" and
 * "a.example:443" the same https site.
 */
#include "session/site_origin.h"

#include <cctype>
#include <vector>

#include "base/form_codec.h"
#include "base/hex.h"
#include "base/text_case.h"

namespace ombrel::session {
namespace {

// port stays empty when the text names none, so callers can choose between the scheme's default
// and "any port".
struct Authority {
  std::string host;
  std::optional<int> port;
};

// '@', '/', '%' and blanks are not host characters, so user names, paths and encoded text make the
// authority invalid.
bool IsHostNameChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_';
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Five digits at most keeps the value far from int overflow. Leading zeros are accepted ("08080"
// is 8080), while 0 and values above 65535 ("99999") are refused.
std::optional<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

// "host", "host:port", "[v6]" or "[v6]:port"; nothing else may be in it.
std::optional<Authority> ParseAuthority(std::string_view text) {
  Authority out;
  std::string_view rest;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    // close < 2 refuses an empty "[]". The brackets are kept in the host, lower-cased, so "[::1]"
    // compares as written.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    for (char c : text.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return std::nullopt;
    }
    out.host = Lower(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    // Only the first colon splits host from port, so "a:b:c" leaves ":b:c", and ParsePort refuses
    // its ':'.
    size_t colon = text.find(':');
    std::string_view host = text.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsHostNameChar(static_cast<unsigned char>(c))) return std::nullopt;
    }
    out.host = Lower(host);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  // After the host only ":port" may follow. "host:" gives an empty port and fails, as does
  // anything after a ']'.
  if (!rest.empty()) {
    if (rest[0] != ':') return std::nullopt;
    out.port = ParsePort(rest.substr(1));
    if (!out.port) return std::nullopt;
  }
  return out;
}

int DefaultPort(std::string_view scheme) {
  // Only "http" and "https" get here, so anything that is not https takes 80.
  return scheme == "https" ? 443 : 80;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (base::EqualsNoCase(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

}  // namespace

std::optional<SiteOrigin> ParseOrigin(std::string_view header) {
  size_t sep = header.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  SiteOrigin origin;
  origin.scheme = Lower(header.substr(0, sep));
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  std::optional<Authority> authority = ParseAuthority(header.substr(sep + 3));
  if (!authority) return std::nullopt;
  origin.host = std::move(authority->host);
  origin.explicit_port = authority->port.has_value();
  origin.port = authority->port.value_or(DefaultPort(origin.scheme));
  return origin;
}

bool SiteMatchesOrigin(std::string_view site, const SiteOrigin& origin) {
  std::optional<Authority> a = ParseAuthority(site);
  if (!a || a->host != origin.host) return false;
  return a->port.value_or(DefaultPort(origin.scheme)) == origin.port;
}

// Unlike SiteMatchesOrigin, a missing port matches any port of the origin.
bool HostMatchesOrigin(std::string_view host, const SiteOrigin& origin) {
  std::optional<Authority> a = ParseAuthority(host);
  if (!a || a->host != origin.host) return false;
  return !a->port || *a->port == origin.port;
}

bool OriginAllows(const PageOrigin& origin, std::string_view site, bool host_only) {
  // A connection with no Origin header may reach any site; a header that did not parse as http(s)
  // may reach none.
  if (!origin.present) return true;
  if (!origin.site) return false;
  return host_only ? HostMatchesOrigin(site, *origin.site) : SiteMatchesOrigin(site, *origin.site);
}

std::optional<char> SiteAnswerVerdict(std::string_view answer, std::string_view host) {
  const std::string decoded = base::FormDecode(answer);
  // Example: host "a.example" and decoded answer "a.example*" give '*'. For "a.examplex" the
  // verdict is 'x'.
  if (!std::string_view(decoded).starts_with(host)) return std::nullopt;
  // An answer that is only the host carries no verdict: it is read as an
  // unknown one instead of reading past its end.
  return decoded.size() > host.size() ? decoded[host.size()] : '\0';
}

std::string OriginAuthority(const SiteOrigin& origin) {
  // The port is written out only when the page named one, so the text matches how the origin was
  // spelled.
  if (!origin.explicit_port) return origin.host;
  return origin.host + ":" + std::to_string(origin.port);
}

std::string CanonicalOrigin(const SiteOrigin& origin) {
  return origin.scheme + "://" + origin.host + ":" + std::to_string(origin.port);
}

bool IsLoopbackOrigin(const SiteOrigin& origin) {
  const std::string& host = origin.host;
  if (host == "localhost" || host == "[::1]") return true;
  // ".localhost" is 10 characters, so the size check requires a name before it and a bare
  // ".localhost" is refused.
  if (host.size() > 10 && host.ends_with(".localhost")) return true;
  // Only the dotted quad a browser writes: any other spelling of an address
  // is left to the user's consent rather than guessed at.
  int parts = 0;
  int first = -1;
  size_t from = 0;
  for (;;) {
    size_t dot = host.find('.', from);
    std::string_view part =
        std::string_view(host).substr(from, dot == std::string::npos ? dot : dot - from);
    // An empty part refuses "127..1" and a trailing dot. Three digits at most keeps the value
    // small before the 255 check.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts++ == 0) first = value;
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  // Example: "127.1" has 2 parts and "127.0.0.1.5" has 5, so both are refused.
  return parts == 4 && first == 127;
}

std::optional<std::string> ForwardPath(std::string_view request) {
  // The check for an absolute ("://") or scheme-relative ("//") URL looks only before '?', so such
  // text inside the query does not matter.
  std::string_view asked_path = request.substr(0, request.find('?'));
  if (asked_path.find("://") != std::string_view::npos || asked_path.starts_with("//")) {
    return std::nullopt;
  }

  // The first "spindra/" anywhere counts, and 8 is its length. Example: "x/spindra/a/b?c" gives
  // tail "a/b?c" and built "/spindra/a/b?c".
  size_t marker = request.find("spindra/");
  std::string_view tail = marker == std::string_view::npos ? request : request.substr(marker + 8);
  std::string built = "/spindra/" + std::string(tail);
  // Anything that would end the request line or the header early, or that a
  // server could read as another character set, stays out of the request.
  for (char ch : built) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  }
  size_t q = built.find('?');
  std::string_view path = std::string_view(built).substr(0, q);
  std::string_view query =
      q == std::string::npos ? std::string_view() : std::string_view(built).substr(q);

  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  // Percent-encoded dot, slash and backslash are refused in any case, so a server decoding them
  // cannot produce a dot-segment or a new folder.
  for (std::string_view encoded : {"%2e", "%2f", "%5c"}) {
    if (ContainsNoCase(path, encoded)) return std::nullopt;
  }
  std::string out;
  size_t from = 0;
  // The <= lets the text after the last '/' be handled as a segment. Empty segments are skipped,
  // which folds runs of '/'.
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(from, slash - from);
    // Dot-segments are refused, not resolved, so the result cannot leave "/spindra/".
    if (segment == "." || segment == "..") return std::nullopt;
    if (!segment.empty()) {
      out += '/';
      out += segment;
    }
    from = slash + 1;
  }
  // Splitting on '/' drops a trailing slash, so it is put back: "/spindra//a///b/" becomes
  // "/spindra/a/b/".
  if (path.ends_with('/')) out += '/';
  out += query;
  return out;
}

}  // namespace ombrel::session
