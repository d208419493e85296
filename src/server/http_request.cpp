/*
 * Reads the request header at the front of a connection's buffer and looks up its header lines.
 * ReadHttpRequest finds the first blank line, splits everything before it into non-empty lines
 * with SplitNonEmpty, and judges the request line. HeaderValue then searches those lines by exact
 * name prefix, and FindHeader by name in any letter case.
 */
#include "server/http_request.h"

#include "base/text_case.h"

namespace ombrel::server {

std::vector<std::string> SplitNonEmpty(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  // With an empty separator, find would match at the same position every time and never advance,
  // so the text is returned whole.
  if (sep.empty()) {
    if (!text.empty()) out.emplace_back(text);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    // When no separator is left, a length of npos takes the rest of the text; "a\r\n\r\nb" gives
    // "a", "" and "b", and the empty middle piece is dropped.
    std::string_view piece = text.substr(start, at == std::string_view::npos ? at : at - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    start = at + sep.size();
  }
  return out;
}

HttpRequest ReadHttpRequest(std::string_view buffered) {
  HttpRequest req;
  size_t end = buffered.find("\r\n\r\n");
  if (end == std::string_view::npos) return req;
  req.header_length = end + 4;
  req.lines = SplitNonEmpty(buffered.substr(0, req.header_length), "\r\n");
  // A header of nothing but blank lines is no request: without this it would
  // sit in the buffer and hold the connection until the buffer filled.
  req.kind = HttpRequest::Kind::kBad;
  if (req.lines.empty()) return req;
  // Splitting on single spaces with empty pieces dropped lets "GET  /x   HTTP/1.1" count as three
  // parts.
  std::vector<std::string> parts = SplitNonEmpty(req.lines.front(), " ");
  if (parts.size() == 3) {
    if (parts[0] == "GET")
      req.kind = HttpRequest::Kind::kGet;
    else if (parts[0] == "POST")
      req.kind = HttpRequest::Kind::kPost;
  }
  return req;
}

std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name, bool lower) {
  for (const std::string& line : lines) {
    std::string_view l(line);
    // The line must begin with the name followed by ": "; only that one space is removed, so
    // "Spaced:  two" yields " two".
    if (l.size() < name.size() + 2 || l.substr(0, name.size()) != name ||
        l.substr(name.size(), 2) != ": ")
      continue;
    std::string value(l.substr(name.size() + 2));
    if (lower)
      for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return value;
  }
  return "";
}

std::optional<std::string> FindHeader(const std::vector<std::string>& lines,
                                      std::string_view name) {
  // The first line is the request line, never a header.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l(lines[i]);
    size_t colon = l.find(':');
    // The name is compared with everything before the first colon in any letter case; spaces and
    // tabs are then trimmed from both ends of the value.
    if (colon == std::string_view::npos || !base::EqualsNoCase(l.substr(0, colon), name)) continue;
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace ombrel::server
