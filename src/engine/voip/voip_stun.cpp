/*
 * Sends one STUN Binding Request over UDP and waits for the success answer that carries the same
 * transaction id, recording the mapped address, the server's address and port, and the elapsed
 * milliseconds. `tested` is set before anything can fail, so a failed run still reports that it
 * was attempted. On failure `success` stays false and `ms` stays at its default.
 */
#include "engine/voip/voip_stun.h"

#include <array>
#include <random>
#include <span>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "protocol/voip_wire.h"

namespace ombrel::engine::voip {

namespace vw = protocol::voip;

StunResult StunBindingTest(const std::string& host, uint16_t port, int timeout_ms) {
  StunResult r;
  r.tested = true;
  // Mirrors the header's rule that port 0 means 3478.
  if (port == 0) port = 3478;
  // A null socket means the name did not resolve, so `server_address` is left at 0.
  EngineSocketPtr s(CreateUdpSocket(host.c_str(), port, 0));
  if (!s) {
    LogText("Failed to resolve STUN server IP address\n");
    LogText("STUN binding test failed\n");
    return r;
  }
  r.server_address = HostOrderIPv4(s->remote);
  r.server_port = port;
  vw::StunTransactionId id{};
  std::random_device random;
  // Each 32-bit draw fills four bytes of the id, least significant byte first.
  for (size_t i = 0; i < id.size(); i += 4) {
    const uint32_t v = random();
    for (size_t j = 0; j < 4; ++j) id[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
  const auto request = vw::EncodeBindingRequest(id);
  // Taken before the send, so the measured time includes sending the request.
  const int64_t sent_at = EngineClock().NowMs();
  if (s->socket.SendTo(request.data(), request.size(), s->remote) !=
      static_cast<long>(request.size())) {
    LogText("STUN binding test failed\n");
    return r;
  }
  std::array<uint8_t, vw::kStunMaxMessage> buffer{};
  while (true) {
    // Recomputed on every pass, so answers with another id or unparseable answers do not extend
    // the deadline. With a 2000 ms timeout and 1500 ms gone, the wait is 0 s plus 500000 µs.
    const int64_t left = timeout_ms - (EngineClock().NowMs() - sent_at);
    if (left <= 0) break;
    const int n =
        SocketReceive(s.get(), static_cast<int>(left / 1000), static_cast<int>(left % 1000) * 1000,
                      buffer.data(), static_cast<int>(buffer.size()));
    // A receive error ends the wait. Zero bytes loops, and the deadline check then ends it once
    // time is up.
    if (n < 0) break;
    if (n == 0) continue;
    // Replies that do not parse as a Binding success for this id fall through, and waiting
    // continues.
    if (auto m = vw::ParseBindingSuccess(std::span(buffer.data(), static_cast<size_t>(n)), id)) {
      r.success = true;
      r.ms = static_cast<int32_t>(EngineClock().NowMs() - sent_at);
      r.mapped_address = m->address;
      r.mapped_port = m->port;
      LogPrintf("Mapped address is %u.%u.%u.%u:%d received in %ums\n", m->address >> 24,
                (m->address >> 16) & 255, (m->address >> 8) & 255, m->address & 255, m->port,
                static_cast<unsigned>(r.ms));
      return r;
    }
  }
  LogText("STUN binding test failed\n");
  return r;
}

}  // namespace ombrel::engine::voip
