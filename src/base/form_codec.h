#pragma once

// The form and percent codecs of the agent, the engine and the reference test
// server. Each encoder is fixed by what the other side already reads, so they
// differ in which bytes they keep; there is one decoder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::base {

// The page and report form encoding: letters, digits and '/' are kept, a space
// becomes '+', every other byte '%' and two upper-case hex digits.
std::string FormEncode(std::string_view text);

// "%41" -> 'A', '+' -> ' '. A '%' not followed by two hex digits stays as it
// is, together with what follows it, so no byte is lost or invented.
std::string FormDecode(std::string_view text);

// The engine's URL encoding for request paths and report values: bytes
// 0x00-0x20, 0x80-0xFF and the reserved characters !*'();:@&=+$,/?%#[] become
// "%XX" (upper-case hex); every other byte is copied.
void UrlEncodeAppend(std::string* buffer, std::string_view text);
std::string UrlEncode(std::string_view text);
// Into a fixed buffer: writes whole escapes only, always NUL-terminates (when
// out_size > 0) and returns the bytes written.
size_t UrlEncode(char* out, size_t out_size, std::string_view text);

// One value of a form-encoded body whose readers already decode it: only the
// bytes that could end the value or the field (control bytes, blanks,
// non-ASCII, and & = + % # ;) become "%XX", so an ordinary value such as
// "host:8080" or "a.b-c_1" goes out as it is.
std::string FormValueEncode(std::string_view text);

// Outside text fit for one log line: control and non-ASCII bytes and '%'
// as "%XX", at most max_bytes of it (then "...").
std::string LogSafe(std::string_view text, size_t max_bytes = 200);

using Field = std::pair<std::string, std::string>;

// Splits "a=1&b=2" into FormDecode'd fields, in order. Empty pieces are
// skipped; a piece without '=' is a name with an empty value. nullopt when the
// text holds more than max_fields fields.
std::optional<std::vector<Field>> ParseQuery(std::string_view text, size_t max_fields);

// The raw (undecoded) value of `name` in a query, up to the next '&'; only a
// whole piece's name matches ("xname=" does not give "name").
std::optional<std::string_view> RawQueryValue(std::string_view query, std::string_view name);

}  // namespace ombrel::base
