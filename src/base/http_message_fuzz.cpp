// The request head reader of the test server and the agent's listeners over arbitrary bytes: the answer must
// not depend on how the bytes arrived. The input is read whole, then split at
// a point the first byte chooses, then a byte at a time, each time with the
// incremental scan the connections use; every way must give the same status,
// the same head length and the same request.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/http_message.h"

using namespace ombrel::base;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Answer {
  ParseStatus status = ParseStatus::kNeedMore;
  size_t consumed = 0;
  HttpRequest request;
};

// Feeds `text` in pieces ending at `cuts` (then the rest), as a connection
// does: stop at the first answer that is not "need more".
template <typename Cuts>
Answer Feed(const RequestParser& parser, std::string_view text, const Cuts& cuts) {
  Answer a;
  HeadScan scan;
  for (size_t cut : cuts) {
    a.status = parser.Parse(text.substr(0, cut), &a.request, &a.consumed, &scan);
    if (a.status != ParseStatus::kNeedMore) return a;
  }
  a.status = parser.Parse(text, &a.request, &a.consumed, &scan);
  return a;
}

void Same(const Answer& a, const Answer& b) {
  Check(a.status == b.status);
  if (a.status != ParseStatus::kDone) return;
  Check(a.consumed == b.consumed);
  const HttpRequest& x = a.request;
  const HttpRequest& y = b.request;
  Check(x.method == y.method && x.target == y.target && x.path == y.path && x.query == y.query &&
        x.minor_version == y.minor_version && x.headers == y.headers &&
        x.content_length == y.content_length && x.chunked == y.chunked &&
        x.keep_alive == y.keep_alive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = text.empty() ? 0 : data[0] % (text.size() + 1);
  // A small limit too, so that the fuzzer reaches it.
  for (const RequestParser parser : {RequestParser(), RequestParser(64)}) {
    const Answer whole = Feed(parser, text, std::initializer_list<size_t>{});
    if (whole.status == ParseStatus::kDone) {
      Check(whole.consumed >= 2 && whole.consumed <= text.size());
      Check(text[whole.consumed - 1] == '\n');
      Check(!whole.request.method.empty() && whole.request.target.front() == '/');
      Check(whole.request.target.size() == whole.request.path.size() ||
            whole.request.target.size() ==
                whole.request.path.size() + 1 + whole.request.query.size());
    }
    Same(whole, Feed(parser, text, std::initializer_list<size_t>{split}));
    if (text.size() <= 4096) {
      std::vector<size_t> each(text.size());
      for (size_t i = 0; i < each.size(); ++i) each[i] = i;
      Same(whole, Feed(parser, text, each));
    }
  }
  return 0;
}
