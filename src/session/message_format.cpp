#include "session/message_format.h"

#include <climits>

#include "base/decimal.h"

namespace ombrel::session {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int DigitsAt(std::string_view text, size_t pos, size_t count) {
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

std::string Clip(std::string_view text, size_t from, size_t to) {
  if (from >= text.size() || to <= from) return {};
  return std::string(text.substr(from, to - from));
}

}  // namespace

std::string MakeRoutedMessage(int socket_id, std::string_view message) {
  std::string routed = "Skt=" + std::to_string(socket_id) + ">";
  routed.append(message);
  return routed;
}

bool IsPageHeader(std::string_view message) {
  if (message.size() < kHeaderLength || message.substr(0, 2) != "!!") return false;
  for (size_t i = 2; i < kHeaderLength; ++i) {
    if (!IsDigit(message[i])) return false;
  }
  return true;
}

std::optional<PageMessage> ParsePageMessage(std::string_view message) {
  if (!IsPageHeader(message)) return std::nullopt;
  PageMessage m;
  m.code = DigitsAt(message, 9, 3);
  m.group = std::string(message.substr(12, 2));
  m.start = DigitsAt(message, 14, 3);
  m.end = DigitsAt(message, 17, 3);
  m.segment1 = Clip(message, m.start, m.end);
  m.segment2 = Clip(message, m.end, message.size());
  return m;
}

std::string GetParam(std::string_view text, std::string_view name, std::string_view fallback) {
  std::string key(name);
  key += '=';
  size_t at = text.find(key);
  if (at == std::string_view::npos) return std::string(fallback);
  size_t from = at + key.size();
  size_t to = text.find_first_of("&,", from);
  if (to == std::string_view::npos) to = text.size();
  if (to == from) return std::string(fallback);
  return std::string(text.substr(from, to - from));
}

long long ParseDecimal(std::string_view text) {
  return base::LeadingDecimal(text, LLONG_MIN, LLONG_MAX);
}

long long GetParamNumber(std::string_view text, std::string_view name, long long fallback) {
  std::string value = GetParam(text, name, "");
  return value.empty() ? fallback : ParseDecimal(value);
}

std::string FormatNumber(long long value, int width) {
  bool negative = value < 0;
  // Through unsigned so the most negative value has a magnitude too.
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                          : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(magnitude);
  size_t used = digits.size() + (negative ? 1 : 0);
  std::string out = negative ? "-" : "";
  if (width > 0 && used < static_cast<size_t>(width)) out.append(width - used, '0');
  return out + digits;
}

void StatusCode::Set(std::string_view code) {
  char a = code.size() > 0 ? code[0] : '0';
  char b = code.size() > 1 ? code[1] : '0';
  word_.store(
      static_cast<uint16_t>((static_cast<unsigned char>(a) << 8) | static_cast<unsigned char>(b)),
      std::memory_order_release);
}

std::string StatusCode::Get() const {
  uint16_t w = word_.load(std::memory_order_acquire);
  return std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
}

}  // namespace ombrel::session
