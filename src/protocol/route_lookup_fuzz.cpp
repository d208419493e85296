// The look-up connection carries whatever the server sends: lines of any
// length, any bytes. Every value kept is bounded and every line is read the
// same however the bytes were cut.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/route_wire.h"

using namespace ombrel::protocol::route;

namespace {

std::vector<std::string> Lines(std::string_view text, size_t cut) {
  std::vector<std::string> out;
  LineSplitter splitter(kMaxLookupLine);
  auto take = [&](std::string_view line) {
    const LookupLine parsed = ParseLookupLine(line);
    if (parsed.value.size() > kMaxHopText || parsed.address.size() > 64) std::abort();
    out.emplace_back(line);
  };
  splitter.Feed(text.substr(0, cut), take);
  splitter.Feed(text.substr(cut), take);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> whole = Lines(text, size);
  for (const std::string& line : whole) {
    if (line.size() > kMaxLookupLine) std::abort();
  }
  if (Lines(text, size / 2) != whole) std::abort();
  return 0;
}
