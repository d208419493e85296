// Every capacity datagram comes from the network: whatever the bytes are,
// each parser either refuses them or gives fields that encode back to the same
// leading bytes, and a result page never yields more entries than the
// datagram holds or the page announces.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/capacity_wire.h"

using namespace ombrel::protocol::capacity;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <typename Encoded>
void SamePrefix(const Encoded& encoded, std::span<const uint8_t> d) {
  Check(d.size() >= encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    // The 16-bit rate field is derived from the 32-bit one.
    if ((encoded.size() == kBeginDownstreamSize || encoded.size() == kBeginUpstreamSize) &&
        (i == 34 || i == 35)) {
      continue;
    }
    if (encoded.size() == kBeginUpstreamSize && i == 40) {
      Check((d[i] != 0) == (encoded[i] != 0));
      continue;
    }
    Check(encoded[i] == d[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> d(data, size);
  if (auto m = ParseBeginDownstream(d)) SamePrefix(Encode(*m), d);
  if (auto m = ParseBeginUpstream(d)) SamePrefix(Encode(*m), d);
  if (auto m = ParseRequestUpstreamResult(d)) SamePrefix(Encode(*m), d);
  if (auto m = ParseServerInfo(d)) SamePrefix(Encode(*m), d);
  if (auto m = ParseUpstreamData(d)) {
    std::array<uint8_t, kUpstreamDataHeader> out{};
    EncodeUpstreamData(*m, out);
    SamePrefix(out, d);
  }
  if (auto code = ParseServerError(d)) Check(size >= kServerErrorSize);
  if (auto c = ParseReturnCookie(d)) SamePrefix(EncodeReturnCookie(ParseHeader(d)->id, *c), d);
  if (auto c = ParseServerInfoRequestCookie(d)) {
    SamePrefix(EncodeServerInfoRequest(ParseHeader(d)->id, *c), d);
  }
  if (auto key = ParseBeginUpstreamAck(d)) Check(size >= kBeginUpstreamAckSize);
  if (auto m = ParseDownstreamData(d)) Check(size >= kDownstreamDataHeader);
  if (auto page = ParseUpstreamResultPage(d)) {
    size_t calls = 0;
    uint64_t expected = page->first_index;
    const size_t n = ForEachResultEntry(d, *page, [&](uint64_t slot, const ResultEntry&) {
      Check(slot == expected++);
      ++calls;
    });
    Check(n == calls);
    Check(n <= page->entry_count);
    Check(kResultPageHeader + n * kResultEntrySize <= size);
  }
  return 0;
}
