// What the latency echoes read comes from anyone: a TCP echo's bytes and a
// UDP echo's datagrams. Whatever they are, the line reader keeps at most one
// line, reads the same however the bytes arrived and answers only probes; a
// datagram's answer is never longer than the datagram and is answered by
// no echo in turn.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/latency_wire.h"

using namespace ombrel::protocol::latency;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Read {
  std::vector<uint32_t> lines;
  bool ok = true;
};

Read Lines(std::string_view text, size_t piece) {
  Read r;
  LineReader reader;
  for (size_t at = 0; at < text.size(); at += piece) {
    r.ok = reader.Feed(text.substr(at, piece), [&](uint32_t s) { r.lines.push_back(s); });
    Check(reader.pending() <= kMaxLine);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Read whole = Lines(text, size == 0 ? 1 : size);
  const Read bytewise = Lines(text, 1);
  Check(whole.ok == bytewise.ok && whole.lines == bytewise.lines);
  // Every line read is a probe the agent could have written, and its echo
  // is no longer than what was read.
  size_t echoed = 0;
  for (uint32_t s : whole.lines) echoed += FormatTcpProbe(s).size();
  Check(echoed <= size);

  const std::span<const uint8_t> datagram(data, size);
  for (const std::vector<uint8_t>& reply : {AnswerTo(datagram), RefusalOf(datagram)}) {
    Check(reply.size() <= size);
    if (reply.empty()) continue;
    Check(ParseRequest(datagram).has_value());
    Check(AnswerTo(reply).empty() && RefusalOf(reply).empty());
  }
  return 0;
}
