// Any datagram reaches an ICMP socket. The matcher must never read past the
// bytes received, and whatever it accepts must be an answer it can place.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/route_wire.h"

using namespace ombrel::protocol::route;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool ip_header = (data[0] & 1) != 0;
  // An exact-size copy so an over-read shows up under the sanitizers.
  const std::vector<uint8_t> datagram(data + 1, data + size);
  const auto answer = ParseIcmpAnswer(datagram.data(), datagram.size(), ip_header, 0x1234);
  if (answer) {
    if (answer->type == kIcmpEchoRequest) std::abort();
    if (answer->type == kIcmpEchoReply && answer->dsf != -1) std::abort();
    if (answer->dsf < -1 || answer->dsf > 255) std::abort();
  }
  (void)QuotedEchoSequence(datagram.data(), datagram.size());
  return 0;
}
