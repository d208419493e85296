#include "dhcp_helper/helper_loop.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "dhcp_helper/helper_wire.h"

namespace ombrel::dhcp_helper {

int ServeAgent(std::span<const uint8_t> discover, HelperIo& io) {
  const int64_t end = io.NowMs() + int64_t{kMaxLifetimeSeconds} * 1000;
  int broadcasts = 0;
  std::array<uint8_t, kMaxDatagram + 1> datagram{};
  for (int64_t now = io.NowMs(); now < end; now = io.NowMs()) {
    bool agent = false, port = false;
    io.Wait(static_cast<int>(std::min<int64_t>(end - now, 1000)), &agent, &port);
    if (agent) {
      std::array<uint8_t, 16> command{};
      const long n = io.ReadAgent(command);
      if (n <= 0) return n == 0 ? 0 : 1;
      if (n != 1 || command[0] != kBroadcast) return 2;
      int32_t result = -EPERM;
      // However often it is asked, the helper sends no more than one test
      // can need: it is no broadcaster for anyone who reaches it.
      if (broadcasts < kMaxBroadcasts) {
        ++broadcasts;
        int error = 0;
        const long sent = io.Broadcast(discover, &error);
        result = sent >= 0 ? static_cast<int32_t>(sent) : -error;
      }
      io.SendAgent(SentFrame(result));
    }
    if (port) {
      const long n = io.ReadPort(datagram);
      if (n > 0)
        io.SendAgent(
            DatagramFrame(std::span<const uint8_t>(datagram.data(), static_cast<size_t>(n))));
    }
  }
  return 0;
}

}  // namespace ombrel::dhcp_helper
