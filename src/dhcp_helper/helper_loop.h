#pragma once

// The helper's work once the client port is open: a DISCOVER for each
// broadcast the agent asks for, up to kMaxBroadcasts, and whatever arrives on
// the port handed to the agent, until the agent closes its side or the
// helper's lifetime is over.

#include <cstdint>
#include <span>
#include <vector>

namespace ombrel::dhcp_helper {

// The helper's two ends, the agent's connection and the client port, behind
// one seam for tests.
class HelperIo {
 public:
  virtual ~HelperIo() = default;
  // Waits at most timeout_ms; sets which of the two has something.
  virtual void Wait(int timeout_ms, bool* agent_ready, bool* port_ready) = 0;
  // One message of the agent: its length, 0 once the agent has closed its
  // side, -1 on failure.
  virtual long ReadAgent(std::span<uint8_t> buffer) = 0;
  // One message to the agent, dropped when its queue is full.
  virtual void SendAgent(std::span<const uint8_t> message) = 0;
  // Bytes sent, or -1 with the system's error number in *error.
  virtual long Broadcast(std::span<const uint8_t> datagram, int* error) = 0;
  // One datagram of the port (cut to the buffer), 0 when none, -1 on failure.
  virtual long ReadPort(std::span<uint8_t> buffer) = 0;
  virtual int64_t NowMs() = 0;
};

// Serves the agent with `discover`; returns the helper's exit code: 0 when
// the agent ended the exchange or the lifetime ran out, 2 when the agent
// asked for something else than a broadcast.
int ServeAgent(std::span<const uint8_t> discover, HelperIo& io);

}  // namespace ombrel::dhcp_helper
