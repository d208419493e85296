#pragma once

// Small text encoders shared by the HTTP client and the report builder, the
// classic IPv4 text parser and an in-place line splitter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/form_codec.h"
#include "base/hex.h"

namespace ombrel::engine {

// The URL encoding of request paths and report values, and hex digits, come
// from the one text library.
using base::HexEncode;
using base::UrlEncode;
using base::UrlEncodeAppend;

// RFC 4648 Base64 with "+", "/" and "=" padding.
std::string Base64Encode(const void* bytes, size_t length);
inline std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(bytes.data(), bytes.size());
}

// The classic inet_aton rules: up to four parts (decimal, octal with a leading
// 0, hex after 0x), the last part fills the remaining bytes, only white space
// may follow. Returns 1 and the address in network byte order, or 0.
int ParseIPv4(const char* text, uint32_t* address);
// Host-order value, 0 for a null, empty or rejected text.
uint32_t ParseIPv4ToHost(const char* text);

// Returns the next line of the text at *cursor (up to CR or LF), terminates it
// in place, skips one CR LF or LF CR pair, and advances *cursor and
// *remaining. Null when nothing remains.
char* SplitLine(char** cursor, int* remaining);
// The same over a view: false when nothing remains.
bool SplitLine(std::string_view* cursor, std::string_view* line);

}  // namespace ombrel::engine
