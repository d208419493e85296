#include "base/host_text.h"

#include <algorithm>
#include <cctype>

#include "base/decimal.h"

namespace ombrel::base {
namespace {

constexpr size_t kMaxHostName = 253;

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostName) return false;
  if (text.front() == '[') {
    if (text.size() < 4 || text.back() != ']') return false;
    const std::string_view inner = text.substr(1, text.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return std::all_of(text.begin(), text.end(), IsNameChar);
}

bool IsHostAndPort(std::string_view text) {
  const size_t close = text.starts_with('[') ? text.find(']') : 0;
  if (close == std::string_view::npos) return false;
  const size_t colon = text.find(':', close);
  if (colon == std::string_view::npos) return IsHostName(text);
  const std::string_view port = text.substr(colon + 1);
  const auto value = ExactDecimal(port, 0, 99999);
  return IsHostName(text.substr(0, colon)) && port.size() <= 5 && value && *value >= 1 &&
         *value <= 65535;
}

}  // namespace ombrel::base
