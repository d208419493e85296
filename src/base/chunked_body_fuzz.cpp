// The chunked body decoder over arbitrary bytes, as a connection feeds it:
// whole, then in pieces of a size the first byte chooses. Both ways must give
// the same status, body and end, the body never passes its limit, and the
// decoder never takes a byte it was not given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http_message.h"

using namespace ombrel::base;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Result {
  ChunkedDecoder::Status status = ChunkedDecoder::Status::kNeedMore;
  std::string body;
  size_t consumed = 0;
};

Result Decode(std::string_view text, size_t step, uint64_t limit) {
  ChunkedDecoder decoder(limit);
  Result r;
  for (size_t at = 0; at < text.size();) {
    const std::string_view piece = text.substr(at, step);
    size_t used = 0;
    r.status = decoder.Feed(piece, &r.body, &used);
    Check(used <= piece.size());
    Check(decoder.body_size() == r.body.size() && r.body.size() <= limit);
    r.consumed += used;
    if (r.status != ChunkedDecoder::Status::kNeedMore) break;
    Check(used == piece.size());
    at += piece.size();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 32;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A small limit too, so that the fuzzer reaches it.
  for (const uint64_t limit : {uint64_t{1} << 20, uint64_t{40}}) {
    const Result whole = Decode(text, text.size() + 1, limit);
    const Result pieces = Decode(text, step, limit);
    Check(whole.status == pieces.status);
    if (whole.status == ChunkedDecoder::Status::kDone)
      Check(whole.body == pieces.body && whole.consumed == pieces.consumed);
  }
  return 0;
}
