#pragma once

// Query strings and form texts as the agent writes and reads them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::testserver {

using Field = std::pair<std::string, std::string>;

// "%41" -> 'A', '+' -> ' '; a '%' not followed by two hex digits stays as it is.
std::string UrlDecode(std::string_view text);

// The agent's form encoding: letters, digits and '/' are kept, a space becomes
// '+', every other byte '%' and two upper-case hex digits.
std::string FormEncode(std::string_view text);

// Splits "a=1&b=2" into decoded fields, in order. Empty pieces are skipped; a
// piece without '=' is a name with an empty value. Returns nullopt when the
// text holds more than max_fields fields.
std::optional<std::vector<Field>> ParseQuery(std::string_view text, size_t max_fields);

// The raw (undecoded) value of `name` in a query, up to the next '&'.
std::optional<std::string_view> RawQueryValue(std::string_view query, std::string_view name);

}  // namespace ombrel::testserver
