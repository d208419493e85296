#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "protocol/dhcp_wire.h"

using namespace ombrel::protocol::dhcp;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// The input is an answer as it arrives at the client port.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> answer(data, size);
  const OfferReading r = ReadOffer(answer);
  // Every option read lies inside the datagram, and the text names them all.
  size_t bytes = 0;
  std::string text;
  for (const OptionSeen& o : r.options) {
    bytes += 2u + o.length;
    if (!text.empty()) text += '+';
    text += std::to_string(o.code);
  }
  Check(r.options.empty() || kOptionsOffset + bytes <= size);
  Check(text == r.received_text);
  if (r.verdict == OfferReading::Verdict::kOffer) Check(size >= kMinAnswerLength);
  if (r.verdict == OfferReading::Verdict::kMalformed) Check(r.options.empty());
  if (size >= kFixedLength) {
    const uint32_t xid = static_cast<uint32_t>(data[4]) | static_cast<uint32_t>(data[5]) << 8 |
                         static_cast<uint32_t>(data[6]) << 16 |
                         static_cast<uint32_t>(data[7]) << 24;
    Check(AnswerMatches(answer, xid));
  }
  // The option text of a page, read the same way.
  const std::string_view as_text(reinterpret_cast<const char*>(data), size);
  Check(ParseOptionCodes(as_text).size() <= kMaxRequestedCodes);
  return 0;
}
