// A trace server's stream, clear or scrambled, in pieces of any size: lines
// and route lines stay bounded, and the cut never changes what is read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/route_wire.h"

using namespace ombrel::protocol::route;

namespace {

std::vector<std::string> Read(std::string_view bytes, bool binary, size_t cut) {
  TraceStreamReader reader;
  std::vector<std::string> out;
  auto take = [&](std::string_view line) {
    if (line.size() > kMaxStreamLine) std::abort();
    const StreamLine kind = ClassifyStreamLine(line);
    if (kind.kind == StreamLine::Kind::kRoute) {
      const RouteLine route = ParseRouteLine(kind.rest);
      if (route.hops.size() > kMaxStreamHops) std::abort();
      for (const StreamHop& hop : route.hops) {
        if (hop.name.size() > kMaxHopText || hop.loss_percent > 100 || hop.dsf > 255) std::abort();
      }
    }
    out.emplace_back(line);
  };
  reader.Feed(bytes.substr(0, cut), binary, take);
  reader.Feed(bytes.substr(cut), binary, take);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool binary = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> whole = Read(bytes, binary, bytes.size());
  if (Read(bytes, binary, bytes.size() / 2) != whole) std::abort();
  // What a server scrambles reads back as the clear text.
  if (!binary) {
    if (Read(ScrambleStream(bytes), true, bytes.size()) != whole) std::abort();
  }
  return 0;
}
