#include "engine/core/http_response_parser.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <string_view>
#include <utility>

#include "base/decimal.h"
#include "base/text_case.h"
#include "engine/core/encoding.h"
#include "engine/core/engine_log.h"

namespace ombrel::engine {
namespace {

std::string_view SkipSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Leading decimal number of text (after blanks), saturated at INT_MAX. False
// when there is no digit or the number is negative.
bool ParseNonNegative(std::string_view text, int* value) {
  const base::DecimalScan number = base::ScanDecimal(
      text, 0, INT_MAX,
      {base::DecimalSyntax::Blanks::kSpaceTab, base::DecimalSyntax::Sign::kPlusOnly});
  if (number.digits) *value = static_cast<int>(number.value);
  return number.digits;
}

}  // namespace

std::string ExtractUidCookie(const std::string& header_value) {
  // Only a cookie named "uid" counts, not one whose name merely ends in it.
  size_t pos = 0;
  while ((pos = header_value.find("uid=", pos)) != std::string::npos) {
    if (pos == 0 || header_value[pos - 1] == ' ' || header_value[pos - 1] == ';' ||
        header_value[pos - 1] == '\t')
      break;
    pos += 4;
  }
  if (pos == std::string::npos) return {};
  size_t begin = pos + 4;
  size_t end = begin;
  while (end < header_value.size()) {
    char c = header_value[end];
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
    ++end;
  }
  return header_value.substr(begin, end - begin);
}

HttpResponseParser::HttpResponseParser(bool collect, BodySink sink, size_t max_body)
    : sink_(std::move(sink)), max_body_(max_body) {
  if (collect) state_.flags |= kHttpCollect;
}

void HttpResponseParser::Feed(const char* data, size_t length, int64_t now_ms) {
  if (!saw_chunk_) {
    saw_chunk_ = true;
    state_.first_data_tick = now_ms;
  }
  state_.last_data_tick = now_ms;
  long long total = static_cast<long long>(state_.bytes_received) + static_cast<long long>(length);
  state_.bytes_received = static_cast<int>(std::min<long long>(total, INT_MAX));
  if (data == nullptr) return;

  size_t i = 0;
  while (i < length && !state_.header_done()) {
    char c = data[i++];
    if (c == '\r') continue;
    if (c == '\n') {
      HandleLine();
      continue;
    }
    if (line_.size() < kHttpMaxHeaderLine)
      line_.push_back(c);
    else
      line_overflow_ = true;
  }
  if (i < length && state_.header_done()) HandleBody(data + i, length - i);
}

void HttpResponseParser::HandleLine() {
  std::string line;
  line.swap(line_);
  const bool cut = line_overflow_;
  line_overflow_ = false;
  if (line.empty()) {
    state_.flags |= kHttpHeaderDone;
    line_.shrink_to_fit();
    return;
  }
  std::string_view view(line);
  if (base::StartsWithNoCase(view, "HTTP/")) {
    size_t blank = view.find(' ');
    int status = 0;
    if (blank != std::string_view::npos) ParseNonNegative(view.substr(blank + 1), &status);
    state_.status = status;
    LogPrintf("Result Code = %d\n", status);
  } else if (base::StartsWithNoCase(view, "Set-Cookie: ")) {
    std::string value(SkipSpaces(view.substr(12)));
    if (value.find("uid=") != std::string::npos) {
      std::string uid = ExtractUidCookie(value);
      // A value that runs into the cut end of an oversized line is not the
      // server's value; sending it back would be worse than sending none.
      bool truncated =
          cut && view.size() >= uid.size() && view.substr(view.size() - uid.size()) == uid;
      if (!uid.empty() && !truncated) uid_cookies_.push_back(std::move(uid));
    }
  } else if (base::StartsWithNoCase(view, "Content-Type:")) {
    if (view.find("octet-stream") != std::string_view::npos) state_.binary = 1;
  } else if (base::StartsWithNoCase(view, "Location:")) {
    if (state_.status / 100 == 3) {
      std::string_view target = SkipSpaces(view.substr(9));
      state_.redirect_has_scheme = base::StartsWithNoCase(target, "http:/");
      if (state_.redirect_has_scheme) target.remove_prefix(6);
      state_.redirect_target.assign(target);
    }
  } else if (base::StartsWithNoCase(view, "Content-Length:")) {
    int value = 0;
    // A negative or missing number is no length at all: the body then ends
    // with the connection instead of sizing a buffer from garbage.
    if (ParseNonNegative(view.substr(15), &value)) {
      state_.content_length = value;
      state_.has_content_length = true;
      if (value == 0) state_.flags |= kHttpComplete;
    } else {
      state_.content_length = 0;
      state_.has_content_length = false;
    }
  }
}

void HttpResponseParser::HandleBody(const char* data, size_t length) {
  if (state_.complete()) return;
  if (!state_.collect()) {
    size_t take = length;
    if (state_.has_content_length) {
      size_t left = static_cast<size_t>(state_.content_length - state_.body_bytes);
      take = std::min(take, left);
    }
    if (take > 0) {
      state_.body_bytes += static_cast<int>(take);
      if (sink_) sink_(data, take);
    }
    if (state_.has_content_length && state_.body_bytes >= state_.content_length)
      state_.flags |= kHttpComplete;
    return;
  }

  // Refused before a byte is kept when the length says so, and as the bytes
  // arrive when there is none: never a buffer the size of a server's claim.
  if (state_.has_content_length && static_cast<size_t>(state_.content_length) > max_body_) {
    RefuseTooLarge();
    return;
  }
  size_t limit = state_.has_content_length ? static_cast<size_t>(state_.content_length) : max_body_;
  size_t take = std::min(length, limit - std::min(limit, body_.size()));
  if (!state_.has_content_length && take < length) {
    // A cut body would pass for the whole one.
    RefuseTooLarge();
    return;
  }
  body_.append(data, take);
  if (state_.has_content_length && body_.size() >= static_cast<size_t>(state_.content_length))
    DeliverCollected();
}

void HttpResponseParser::RefuseTooLarge() {
  LogPrintf("Reply body above its limit of %zu bytes\n", max_body_);
  state_.flags |= kHttpTooLarge | kHttpComplete;
  std::string().swap(body_);
}

void HttpResponseParser::DeliverCollected() {
  if (state_.status / 100 == 2 && sink_) sink_(body_.data(), body_.size());
  state_.flags |= kHttpComplete;
  std::string().swap(body_);
}

void HttpResponseParser::ConnectionClosed() {
  if (state_.complete() || !state_.header_done()) return;
  if (state_.collect() && !state_.has_content_length) DeliverCollected();
}

void HttpResponseParser::ResetForNextResponse() {
  state_.status = 0;
  state_.flags &= ~(kHttpHeaderDone | kHttpComplete | kHttpTooLarge);
  state_.content_length = 0;
  state_.has_content_length = false;
  state_.body_bytes = 0;
  state_.first_data_tick = 0;
  state_.binary = 0;
  // A stale target would send a later 3xx without Location to the old place.
  state_.redirect_target.clear();
  state_.redirect_has_scheme = false;
  saw_chunk_ = false;
  line_.clear();
  line_overflow_ = false;
  body_.clear();
  uid_cookies_.clear();
}

std::vector<std::string> HttpResponseParser::TakeUidCookies() {
  std::vector<std::string> out;
  out.swap(uid_cookies_);
  return out;
}

}  // namespace ombrel::engine
