#include "engine/core/encoding.h"

#include <cctype>
#include <cstring>

#include "platform/byte_order.h"

namespace ombrel::engine {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string Base64Encode(const void* bytes, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v =
        static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2];
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 0x3F]);
    out.push_back(kBase64[(v >> 6) & 0x3F]);
    out.push_back(kBase64[v & 0x3F]);
  }
  size_t rest = length - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

int ParseIPv4(const char* text, uint32_t* address) {
  if (text == nullptr) return 0;
  uint32_t parts[3] = {};
  int count = 0;  // parts before the last one
  const char* p = text;
  uint64_t value = 0;
  for (;;) {
    if (*p < '0' || *p > '9') return 0;
    int base = 10;
    bool digits = false;
    if (*p == '0') {
      ++p;
      if (*p == 'x' || *p == 'X') {
        base = 16;
        ++p;
      } else {
        base = 8;
        digits = true;
      }
    }
    value = 0;
    for (;;) {
      int d = DigitValue(*p);
      if (d >= base) break;
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      if (value > 0xFFFFFFFFu) return 0;
      digits = true;
      ++p;
    }
    if (!digits) return 0;
    if (*p != '.') break;
    if (count == 3 || value > 0xFF) return 0;
    parts[count++] = static_cast<uint32_t>(value);
    ++p;
  }
  for (; *p != '\0'; ++p) {
    if (!IsBlank(*p)) return 0;
  }
  uint32_t result = static_cast<uint32_t>(value);
  switch (count) {
    case 0:
      break;
    case 1:
      if (value > 0xFFFFFF) return 0;
      result |= parts[0] << 24;
      break;
    case 2:
      if (value > 0xFFFF) return 0;
      result |= parts[0] << 24 | parts[1] << 16;
      break;
    default:
      if (value > 0xFF) return 0;
      result |= parts[0] << 24 | parts[1] << 16 | parts[2] << 8;
      break;
  }
  if (address != nullptr) *address = platform::HostToNet32(result);
  return 1;
}

uint32_t ParseIPv4ToHost(const char* text) {
  uint32_t address = 0;
  if (text == nullptr || *text == '\0' || !ParseIPv4(text, &address)) return 0;
  return platform::NetToHost32(address);
}

char* SplitLine(char** cursor, int* remaining) {
  if (cursor == nullptr || remaining == nullptr || *cursor == nullptr || *remaining <= 0) {
    return nullptr;
  }
  char* line = *cursor;
  int n = *remaining;
  int i = 0;
  while (i < n && line[i] != '\r' && line[i] != '\n') ++i;
  if (i == n) {
    // The last line without a line end: it ends where the text does (the
    // caller's buffer terminates it; nothing is written past the text).
    *cursor = line + n;
    *remaining = 0;
    return line;
  }
  char end = line[i];
  line[i] = '\0';
  int next = i + 1;
  if (next < n && (line[next] == '\r' || line[next] == '\n') && line[next] != end) ++next;
  *cursor = line + next;
  *remaining = n - next;
  return line;
}

bool SplitLine(std::string_view* cursor, std::string_view* line) {
  if (cursor == nullptr || cursor->empty()) return false;
  std::string_view text = *cursor;
  size_t i = text.find_first_of("\r\n");
  if (i == std::string_view::npos) {
    if (line != nullptr) *line = text;
    cursor->remove_prefix(text.size());
    return true;
  }
  if (line != nullptr) *line = text.substr(0, i);
  size_t next = i + 1;
  if (next < text.size() && (text[next] == '\r' || text[next] == '\n') && text[next] != text[i]) {
    ++next;
  }
  cursor->remove_prefix(next);
  return true;
}

}  // namespace ombrel::engine
