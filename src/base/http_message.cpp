#include "base/http_message.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "base/decimal.h"
#include "base/text_case.h"

namespace ombrel::base {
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

// Calls `each` with every non-empty item of a comma-separated field value,
// without the blanks around it.
template <typename Each>
void ForEachListItem(std::string_view list, Each each) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) each(item);
    pos = end + 1;
  }
}

bool ContainsTokenNoCase(std::string_view list, std::string_view token) {
  bool found = false;
  ForEachListItem(list, [&](std::string_view item) { found = found || EqualsNoCase(item, token); });
  return found;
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
  const auto v = ExactDecimal(s, 0, INT64_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

}  // namespace

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualsNoCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

size_t HttpRequest::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& [header, value] : headers) n += EqualsNoCase(header, name) ? 1 : 0;
  return n;
}

bool HttpRequest::HeaderHasToken(std::string_view name, std::string_view token) const {
  for (const auto& [header, value] : headers)
    if (EqualsNoCase(header, name) && ContainsTokenNoCase(value, token)) return true;
  return false;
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

  size_t hosts = 0;
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : req.headers) {
    if (EqualsNoCase(name, "Content-Length")) {
      const auto len = ParseLength(value);
      if (!len) return ParseStatus::kBad;
      if (req.content_length && *req.content_length != *len) return ParseStatus::kBad;
      req.content_length = len;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      ForEachListItem(value, [&](std::string_view item) { codings.push_back(item); });
      // An empty field names no coding, which is no framing either.
      if (codings.empty()) return ParseStatus::kBad;
    } else if (EqualsNoCase(name, "Connection")) {
      if (ContainsTokenNoCase(value, "close")) req.keep_alive = false;
      if (ContainsTokenNoCase(value, "keep-alive")) req.keep_alive = true;
    } else if (EqualsNoCase(name, "Host")) {
      ++hosts;
    }
  }
  // Without a Host (or with two) an HTTP/1.1 request names no site.
  if (req.minor_version >= 1 ? hosts != 1 : hosts > 1) return ParseStatus::kBad;
  if (!codings.empty()) {
    // Transfer codings are HTTP/1.1's; a length beside them is how one
    // request is smuggled inside another, so neither is guessed at.
    if (req.minor_version < 1 || req.content_length) return ParseStatus::kBad;
    // Only a final, single chunked coding says where the body ends.
    if (!EqualsNoCase(codings.back(), "chunked")) return ParseStatus::kBad;
    for (size_t i = 0; i + 1 < codings.size(); ++i)
      if (EqualsNoCase(codings[i], "chunked")) return ParseStatus::kBad;
    if (codings.size() > 1) return ParseStatus::kNotImplemented;
    req.chunked = true;
  }
  *out = std::move(req);
  *consumed = head_len;
  return ParseStatus::kDone;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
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
    case 417:
      return "Expectation Failed";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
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

namespace {

// Longest chunk-size line (extensions included) and trailer section taken.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailer = 16 * 1024;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::TakeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!IsFieldText(line)) return Status::kBad;
  if (stage_ == Stage::kTrailer) {
    if (line.empty()) {
      stage_ = Stage::kDone;
      return Status::kDone;
    }
    // Trailer fields carry nothing the server uses; they are only bounded.
    if (line.front() == ' ' || line.front() == '\t' || line.find(':') == std::string_view::npos ||
        !IsToken(line.substr(0, line.find(':'))))
      return Status::kBad;
    return Status::kNeedMore;
  }
  // chunk-size [ BWS ; chunk-ext ]
  size_t digits = 0;
  uint64_t size = 0;
  while (digits < line.size() && HexValue(line[digits]) >= 0) {
    // Sixteen hex digits hold any 64-bit size; more can only be a lie.
    if (digits == 16) return Status::kBad;
    size = (size << 4) | static_cast<uint64_t>(HexValue(line[digits]));
    ++digits;
  }
  if (digits == 0) return Status::kBad;
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return Status::kBad;
  if (size > max_body_ - body_size_) return Status::kTooLarge;
  chunk_left_ = size;
  stage_ = size == 0 ? Stage::kTrailer : Stage::kData;
  return Status::kNeedMore;
}

ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view in, std::string* body,
                                            size_t* consumed) {
  size_t pos = 0;
  auto fail = [&](Status why) {
    stage_ = Stage::kFailed;
    failure_ = why;
    *consumed = pos;
    return why;
  };
  while (pos < in.size() && stage_ != Stage::kDone && stage_ != Stage::kFailed) {
    if (stage_ == Stage::kData) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_left_, in.size() - pos));
      body->append(in.substr(pos, n));
      body_size_ += n;
      chunk_left_ -= n;
      pos += n;
      if (chunk_left_ == 0) stage_ = Stage::kDataEnd;
      continue;
    }
    // The size line, the line ending after a chunk's data and the trailer
    // are lines; a line is collected until its '\n'.
    const size_t nl = in.find('\n', pos);
    const std::string_view piece =
        in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const size_t limit = stage_ != Stage::kTrailer     ? kMaxChunkLine
                         : trailer_bytes_ < kMaxTrailer ? kMaxTrailer - trailer_bytes_
                                                        : 0;
    if (line_.size() + piece.size() > limit) return fail(Status::kBad);
    line_.append(piece);
    if (nl == std::string_view::npos) {
      pos = in.size();
      break;
    }
    pos = nl + 1;
    if (stage_ == Stage::kTrailer) trailer_bytes_ += line_.size() + 1;
    Status status = Status::kNeedMore;
    if (stage_ == Stage::kDataEnd) {
      // A chunk's data ends with its line ending and nothing else.
      if (line_ != "" && line_ != "\r") status = Status::kBad;
      stage_ = Stage::kSize;
    } else {
      status = TakeLine(line_);
    }
    line_.clear();
    if (status == Status::kBad || status == Status::kTooLarge) return fail(status);
  }
  if (stage_ == Stage::kFailed) {
    *consumed = 0;
    return failure_;
  }
  *consumed = pos;
  return stage_ == Stage::kDone ? Status::kDone : Status::kNeedMore;
}

std::string HttpDate(int64_t unix_seconds) {
  using namespace std::chrono;
  // Years 1970 to 9999: the four digits the format has room for.
  unix_seconds = std::clamp<int64_t>(unix_seconds, 0, 253402300799);
  const sys_seconds t{seconds{unix_seconds}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

std::string HttpDateNow() {
  using namespace std::chrono;
  return HttpDate(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace ombrel::base
