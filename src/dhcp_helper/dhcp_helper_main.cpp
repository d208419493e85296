// ombrel-dhcp-helper: the one part of Ombrel that holds the rights to the
// DHCP client port (installed with CAP_NET_BIND_SERVICE and CAP_NET_RAW).
// The agent starts it for one DHCP test; it takes an interface name, a
// transaction id and option codes, opens the port, sends the DISCOVER it
// built itself when the agent asks, and hands back what arrives.
//
//   ombrel-dhcp-helper --iface NAME --xid XXXXXXXX --options CODES
//
// It talks only over the packet socket the agent starts it with, and refuses
// to run otherwise.

#include <cstdio>
#include <string>
#include <vector>

#include "dhcp_helper/client_port.h"
#include "dhcp_helper/helper_loop.h"
#include "dhcp_helper/helper_wire.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/socket_wait.h"
#include "protocol/dhcp_wire.h"

namespace {

using namespace ombrel;

class RealIo final : public dhcp_helper::HelperIo {
 public:
  RealIo(platform::ParentChannel& agent, platform::Socket& port) : agent_(agent), port_(port) {}

  void Wait(int timeout_ms, bool* agent_ready, bool* port_ready) override {
    std::vector<uint8_t> ready;
    const int n = platform::WaitReadySet({agent_.fd(), port_.fd()}, {0, 0}, timeout_ms, &ready);
    *agent_ready = n > 0 && ready[0];
    *port_ready = n > 0 && ready[1];
  }
  long ReadAgent(std::span<uint8_t> buffer) override { return agent_.Receive(buffer); }
  void SendAgent(std::span<const uint8_t> message) override { agent_.SendNoWait(message); }
  long Broadcast(std::span<const uint8_t> datagram, int* error) override {
    static const platform::SockAddr kBroadcast =
        *platform::SockAddr::Parse("255.255.255.255", protocol::dhcp::kServerPort);
    const long sent = port_.SendTo(datagram.data(), datagram.size(), kBroadcast);
    if (sent < 0) *error = platform::LastSocketError().code;
    return sent;
  }
  long ReadPort(std::span<uint8_t> buffer) override {
    platform::SockAddr from;
    return port_.RecvFrom(buffer.data(), buffer.size(), &from);
  }
  int64_t NowMs() override { return platform::NowMs(); }

 private:
  platform::ParentChannel& agent_;
  platform::Socket& port_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::ParentChannel agent = platform::ParentChannel::FromStandardInput();
  auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", dhcp_helper::kProgramName, why.c_str());
    agent.SendNoWait(dhcp_helper::TextFrame(dhcp_helper::FrameType::kFailed,
                                            "DHCP: the DHCP helper refused: " + why));
    return 2;
  };
  if (!agent.valid()) return refuse("only the Ombrel agent starts this program");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string why;
  const std::optional<dhcp_helper::Request> request = dhcp_helper::ParseArguments(args, &why);
  if (!request) return refuse(why);

  dhcp_helper::ClientPort port = dhcp_helper::OpenClientPort(request->interface_name);
  for (const std::string& line : port.log)
    agent.SendNoWait(dhcp_helper::TextFrame(dhcp_helper::FrameType::kLog, line));
  if (!port.socket.valid()) {
    agent.SendNoWait(dhcp_helper::TextFrame(dhcp_helper::FrameType::kFailed, port.failure_text));
    return 1;
  }
  const std::vector<int32_t> codes(request->codes.begin(), request->codes.end());
  const std::vector<uint8_t> discover =
      protocol::dhcp::BuildDiscover(request->xid, port.mac, codes);
  agent.SendNoWait(dhcp_helper::ReadyFrame(port.mac, port.interface_name));
  RealIo io(agent, port.socket);
  return dhcp_helper::ServeAgent(discover, io);
}
