// The routing table parsers read text that a damaged or unusual kernel could
// print any way: they must take any bytes, and a chosen interface must be a
// word of the table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/route_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 16 bytes pick the address looked up (IPv4: the first four).
  unsigned char address[16] = {};
  const size_t head = size < sizeof address ? size : sizeof address;
  std::memcpy(address, data, head);
  const std::string_view table(reinterpret_cast<const char*>(data) + head, size - head);
  const uint32_t v4 = static_cast<uint32_t>(address[0]) << 24 |
                      static_cast<uint32_t>(address[1]) << 16 |
                      static_cast<uint32_t>(address[2]) << 8 | address[3];
  for (const auto& iface : {ombrel::platform::BestIPv4RouteInterface(table, v4),
                            ombrel::platform::BestIPv6RouteInterface(table, address)}) {
    if (iface && (iface->empty() || table.find(*iface) == std::string_view::npos)) std::abort();
  }
  return 0;
}
