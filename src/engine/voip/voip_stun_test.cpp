/*
 * Tests the STUN binding test against a loopback socket served by a helper thread. For each
 * request, the helper first sends a success answer with a corrupted transaction id and then the
 * real one. The tests check that only the matching answer is taken, with either value of the
 * encoder's last flag, and that a server that never answers fails with `ms` left at -1.
 */
#include "engine/voip/voip_stun.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "platform/socket.h"
#include "protocol/voip_wire.h"

namespace ombrel::engine::voip {
namespace {

namespace vw = protocol::voip;
using platform::Family;
using platform::SockAddr;
using platform::Socket;
using platform::SocketType;

// Answers one request: first with a foreign transaction id, then properly.
void AnswerOnce(Socket* server, bool with_mapped) {
  std::array<uint8_t, 1000> buffer{};
  // Gives up after 3000 ms without a request, so the joining test cannot hang.
  if (platform::WaitReadable(*server, 3000) <= 0) return;
  SockAddr from;
  const long n = server->RecvFrom(buffer.data(), buffer.size(), &from);
  // A failed receive becomes an empty span, so parsing fails and no answer is sent.
  const auto id = vw::ParseBindingRequest(std::span(buffer.data(), n > 0 ? size_t(n) : 0));
  if (!id) return;
  vw::StunTransactionId other = *id;
  // Flipping one byte gives an id that cannot match the client's.
  other[0] ^= 0xFF;
  const auto foreign = vw::EncodeBindingSuccess(other, 0x01020304, 1, true);
  server->SendTo(foreign.data(), foreign.size(), from);
  // The real answer echoes the client's own port. The foreign answer used port 1, which the
  // assertion below relies on.
  const auto answer = vw::EncodeBindingSuccess(*id, 0x7F000001, from.port(), with_mapped);
  server->SendTo(answer.data(), answer.size(), from);
}

TEST(VoipStun, MappedAddressOfTheMatchingAnswer) {
  for (bool with_mapped : {true, false}) {
    Socket server = Socket::Open(Family::kIPv4, SocketType::kDatagram);
    ASSERT_EQ(server.Bind(SockAddr::Loopback(Family::kIPv4, 0)), 0);
    const uint16_t port = server.LocalAddress()->port();
    std::thread t(AnswerOnce, &server, with_mapped);
    const StunResult r = StunBindingTest("127.0.0.1", port, 2000);
    t.join();
    EXPECT_TRUE(r.tested);
    ASSERT_TRUE(r.success) << with_mapped;
    EXPECT_EQ(r.mapped_address, 0x7F000001u);
    // If the foreign answer had been accepted, the mapped port would be 1.
    EXPECT_NE(r.mapped_port, 1);
    EXPECT_EQ(r.server_address, 0x7F000001u);
    EXPECT_EQ(r.server_port, port);
    EXPECT_GE(r.ms, 0);
  }
}

TEST(VoipStun, SilenceFails) {
  Socket server = Socket::Open(Family::kIPv4, SocketType::kDatagram);
  ASSERT_EQ(server.Bind(SockAddr::Loopback(Family::kIPv4, 0)), 0);
  // The socket is bound but never answers, so only the 200 ms deadline ends the wait.
  const StunResult r = StunBindingTest("127.0.0.1", server.LocalAddress()->port(), 200);
  EXPECT_TRUE(r.tested);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.ms, -1);
}

}  // namespace
}  // namespace ombrel::engine::voip
