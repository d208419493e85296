// Feeds arbitrary bytes to the response parser, cut into chunks whose sizes the
// input picks, in both delivery modes, and checks what reaches the body sink.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/http_response_parser.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void RunOnce(const uint8_t* data, size_t size, bool collect) {
  if (size == 0) return;
  // The first byte picks the chunk size, from 1 to 17; a first byte of 40 gives 40 % 17 + 1 = 7.
  size_t step = data[0] % 17 + 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;

  size_t delivered = 0;
  int calls = 0;
  ombrel::engine::HttpResponseParser parser(collect, [&](const char*, size_t n) {
    delivered += n;
    ++calls;
  });
  // The last chunk takes what is left: 20 bytes at step 7 arrive as 7, 7 and 6.
  for (size_t at = 0; at < length; at += step) {
    size_t n = length - at < step ? length - at : step;
    parser.Feed(text + at, n, static_cast<int64_t>(at));
  }
  // Needed so that a collected body without Content-Length, which ends only with the connection,
  // gets delivered.
  parser.ConnectionClosed();

  const auto& state = parser.state();
  // Header bytes count too, so the total equals every byte fed.
  Check(state.bytes_received == static_cast<int>(length));
  Check(state.redirect_target.size() <= ombrel::engine::kHttpMaxHeaderLine);
  if (collect) {
    // Collecting hands over the body in one call at most, and only for a 2xx status.
    Check(calls <= 1);
    if (calls == 1) Check(state.status / 100 == 2);
    if (state.has_content_length)
      Check(delivered == 0 || delivered == static_cast<size_t>(state.content_length));
    else
      Check(delivered <= ombrel::engine::kHttpMaxUnsizedBody);
  } else {
    // Streaming passes each body byte straight on, so the sink's total matches the parser's count.
    Check(delivered == static_cast<size_t>(state.body_bytes));
    if (state.has_content_length) Check(delivered <= static_cast<size_t>(state.content_length));
  }
  Check(delivered <= length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunOnce(data, size, true);
  RunOnce(data, size, false);
  return 0;
}
