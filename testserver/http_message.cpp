#include "testserver/http_message.h"

#include <algorithm>
#include <cctype>

#include "base/decimal.h"
#include "base/text_case.h"

namespace ombrel::testserver {
namespace {

constexpr size_t kMaxHeaders = 100;

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

using base::EqualsNoCase;

bool ContainsTokenNoCase(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (base::EqualsNoCase(item, token)) return true;
    pos = end + 1;
  }
  return false;
}

// Visible characters and, inside field values, blanks. Control bytes (and
// NUL) make a head malformed; bytes of 0x80 and above are let through.
bool IsFieldText(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t') return false;
    if (u == 0x7F) return false;
  }
  return true;
}

std::optional<uint64_t> ParseLength(std::string_view s) {
  // Refused by its length in characters, leading zeros included, before any
  // value: clients see the same answer as ever for an over-long field.
  if (s.size() > 18) return std::nullopt;
  const auto v = base::ExactDecimal(s, 0, INT64_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

}  // namespace

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (base::EqualsNoCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

ParseStatus RequestParser::Parse(std::string_view buffer, HttpRequest* out, size_t* consumed,
                                 HeadScan* scan) const {
  // Leading empty lines before a request line are tolerated, as HTTP allows.
  size_t start = 0;
  while (start < buffer.size() && (buffer[start] == '\r' || buffer[start] == '\n')) ++start;
  if (start > 8) return ParseStatus::kBad;

  // Find the end of the head: an empty line, with CRLF or bare LF endings.
  size_t end = std::string_view::npos;
  size_t head_len = 0;
  // The whole head, its empty line included, must fit the limit: one that
  // ends past it is too large whether its last bytes came with the rest or
  // later.
  const std::string_view limited = buffer.substr(0, start + max_head_);
  // The end may begin up to two bytes before what is new.
  const size_t from = std::max(start, scan && scan->scanned > 2 ? scan->scanned - 2 : 0);
  for (size_t i = from; i < limited.size(); ++i) {
    if (limited[i] != '\n') continue;
    if (i + 1 < limited.size() && limited[i + 1] == '\n') {
      end = i;
      head_len = i + 2;
      break;
    }
    if (i + 2 < limited.size() && limited[i + 1] == '\r' && limited[i + 2] == '\n') {
      end = i;
      head_len = i + 3;
      break;
    }
  }
  if (end == std::string_view::npos) {
    // A request line that is plainly not HTTP need not wait for more bytes.
    // Checked before the size, so that the answer does not depend on how
    // much of the line had arrived when the head grew too large.
    if (!scan || !scan->request_line_done) {
      // Only the bytes inside the head limit count, however many came.
      const size_t line_from = std::min(std::max(start, scan ? scan->scanned : 0), limited.size());
      const size_t line_end = limited.find('\n', line_from);
      const std::string_view fresh =
          limited.substr(line_from, line_end == std::string_view::npos ? limited.size() - line_from
                                                                       : line_end - line_from);
      for (const char c : fresh) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\r' && c != '\t') || u == 0x7F) return ParseStatus::kBad;
      }
      if (scan && line_end != std::string_view::npos) scan->request_line_done = true;
    }
    if (buffer.size() - start >= max_head_) return ParseStatus::kTooLarge;
    if (scan) scan->scanned = buffer.size();
    return ParseStatus::kNeedMore;
  }

  HttpRequest req;
  const std::string_view head = buffer.substr(start, end - start);
  size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (!IsFieldText(line)) return ParseStatus::kBad;
    if (first) {
      first = false;
      const size_t sp1 = line.find(' ');
      if (sp1 == std::string_view::npos) return ParseStatus::kBad;
      const size_t sp2 = line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return ParseStatus::kBad;
      const std::string_view method = line.substr(0, sp1);
      std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string_view version = line.substr(sp2 + 1);
      if (!IsToken(method) || target.empty()) return ParseStatus::kBad;
      if (version == "HTTP/1.1") {
        req.minor_version = 1;
      } else if (version == "HTTP/1.0") {
        req.minor_version = 0;
        req.keep_alive = false;
      } else {
        return ParseStatus::kBad;
      }
      // A request through a proxy names the whole URL; only its path counts.
      if (target.substr(0, 7) == "http://") {
        const size_t slash = target.find('/', 7);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      }
      if (target.front() != '/') return ParseStatus::kBad;
      for (const char c : target)
        if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) >= 0x80)
          return ParseStatus::kBad;
      req.method = std::string(method);
      req.target = std::string(target);
      const size_t q = target.find('?');
      req.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
      continue;
    }
    if (line.empty()) return ParseStatus::kBad;
    // Folded continuation lines are obsolete and refused.
    if (line.front() == ' ' || line.front() == '\t') return ParseStatus::kBad;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return ParseStatus::kBad;
    const std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return ParseStatus::kBad;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (req.headers.size() >= kMaxHeaders) return ParseStatus::kTooLarge;
    req.headers.emplace_back(std::string(name), std::string(value));
  }

  for (const auto& [name, value] : req.headers) {
    if (base::EqualsNoCase(name, "Content-Length")) {
      const auto len = ParseLength(value);
      if (!len) return ParseStatus::kBad;
      if (req.content_length && *req.content_length != *len) return ParseStatus::kBad;
      req.content_length = len;
    } else if (base::EqualsNoCase(name, "Transfer-Encoding")) {
      return ParseStatus::kNotImplemented;
    } else if (base::EqualsNoCase(name, "Connection")) {
      if (ContainsTokenNoCase(value, "close")) req.keep_alive = false;
      if (ContainsTokenNoCase(value, "keep-alive")) req.keep_alive = true;
    }
  }
  *out = std::move(req);
  *consumed = head_len;
  return ParseStatus::kDone;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string ResponseHead(int status, std::string_view content_type, int64_t content_length,
                         bool keep_alive,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nServer: ombrel-testserver\r\nCache-Control: no-store\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  if (content_length >= 0) out += "Content-Length: " + std::to_string(content_length) + "\r\n";
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

}  // namespace ombrel::testserver
