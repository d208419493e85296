#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::server {

// What the front of a connection's receive buffer says about its request.
struct HttpRequest {
  enum class Kind {
    kIncomplete,  // no "\r\n\r\n" yet: keep reading
    kGet,
    kPost,
    kBad,  // anything else: the connection is closed without an answer
  };
  Kind kind = Kind::kIncomplete;
  // Header lines up to the blank line; empty lines dropped.
  std::vector<std::string> lines;
  // Bytes of the request header, "\r\n\r\n" included; the rest of the buffer
  // already belongs to the connection's next layer.
  size_t header_length = 0;
};

// Looks at buffered bytes; may be called again as more bytes arrive. Only the
// exact methods "GET" and "POST" on a three-part request line are recognised.
HttpRequest ReadHttpRequest(std::string_view buffered);

// Splits text at every occurrence of sep, dropping empty pieces.
std::vector<std::string> SplitNonEmpty(std::string_view text, std::string_view sep);

// Value of the first header line that begins with name + ": " (letter case of
// the name matters); "" when there is none. With lower set the value is
// lower-cased (ASCII).
std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name, bool lower);

// Value of the header `name` (any letter case, blanks around the value
// dropped); nullopt when no line carries it, "" when it is empty.
std::optional<std::string> FindHeader(const std::vector<std::string>& lines, std::string_view name);

}  // namespace ombrel::server
