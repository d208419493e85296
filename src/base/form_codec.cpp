#include "base/form_codec.h"

#include "base/hex.h"

namespace ombrel::base {

namespace {

constexpr std::string_view kUrlReserved = "!*'();:@&=+$,/?%#[]";

bool KeptByForm(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
}

bool EscapedInUrl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u >= 0x80 || kUrlReserved.find(c) != std::string_view::npos;
}

// Separators of a form body and of the query readers that split on ';'.
constexpr std::string_view kFormSeparators = "&=+%#;";

}  // namespace

std::string FormValueEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || kFormSeparators.find(ch) != std::string_view::npos) {
      AppendPercentByte(&out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string LogSafe(std::string_view text, size_t max_bytes) {
  std::string out;
  for (const char ch : text) {
    if (out.size() >= max_bytes) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '%') {
      AppendPercentByte(&out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string FormEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out.push_back('+');
    } else if (KeptByForm(c)) {
      out.push_back(ch);
    } else {
      AppendPercentByte(&out, c);
    }
  }
  return out;
}

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void UrlEncodeAppend(std::string* buffer, std::string_view text) {
  for (const char c : text) {
    if (EscapedInUrl(c)) {
      AppendPercentByte(buffer, static_cast<unsigned char>(c));
    } else {
      buffer->push_back(c);
    }
  }
}

std::string UrlEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  UrlEncodeAppend(&out, text);
  return out;
}

size_t UrlEncode(char* out, size_t out_size, std::string_view text) {
  if (out == nullptr || out_size == 0) return 0;
  size_t n = 0;
  for (const char c : text) {
    const bool escaped = EscapedInUrl(c);
    const size_t need = escaped ? 3 : 1;
    if (n + need >= out_size) break;
    if (escaped) {
      const auto u = static_cast<unsigned char>(c);
      out[n++] = '%';
      out[n++] = kUpperHexDigits[u >> 4];
      out[n++] = kUpperHexDigits[u & 0xF];
    } else {
      out[n++] = c;
    }
  }
  out[n] = '\0';
  return n;
}

std::optional<std::vector<Field>> ParseQuery(std::string_view text, size_t max_fields) {
  std::vector<Field> fields;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('&', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(pos, end - pos);
    if (!piece.empty()) {
      if (fields.size() >= max_fields) return std::nullopt;
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        fields.emplace_back(FormDecode(piece), std::string());
      } else {
        fields.emplace_back(FormDecode(piece.substr(0, eq)), FormDecode(piece.substr(eq + 1)));
      }
    }
    pos = end + 1;
  }
  return fields;
}

std::optional<std::string_view> RawQueryValue(std::string_view query, std::string_view name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(pos, end - pos);
    if (piece.size() > name.size() && piece.substr(0, name.size()) == name &&
        piece[name.size()] == '=') {
      return piece.substr(name.size() + 1);
    }
    if (piece == name) return std::string_view();
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace ombrel::base
