#pragma once

// The test server's HTTP messages: requests are read as the agent's listeners
// read theirs (base/http_message.h); answers are written here.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_message.h"

namespace ombrel::testserver {

using base::ChunkedDecoder;
using base::HeadScan;
using base::HttpRequest;
using base::ParseStatus;
using base::RequestParser;
using base::StatusText;

// A complete response head; `content_length` < 0 leaves the length out (the
// body then ends with the connection, or comes in chunks named in `extra`).
// `date` is the Date field's value; empty takes the time now.
std::string ResponseHead(int status, std::string_view content_type, int64_t content_length,
                         bool keep_alive,
                         const std::vector<std::pair<std::string, std::string>>& extra = {},
                         std::string_view date = {});

}  // namespace ombrel::testserver
