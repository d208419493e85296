#pragma once

// The STUN binding test: one Binding Request to a STUN server, the mapped
// address of its answer and the time it took.

#include <cstdint>
#include <string>

namespace ombrel::engine::voip {

struct StunResult {
  bool tested = false;
  bool success = false;
  int32_t ms = -1;
  uint32_t mapped_address = 0;  // host order
  uint16_t mapped_port = 0;
  uint32_t server_address = 0;  // host order; 0 when the host did not resolve
  uint16_t server_port = 0;
};

// Port 0 means 3478. Waits up to timeout_ms for the answer; answers with
// another transaction id are ignored.
StunResult StunBindingTest(const std::string& host, uint16_t port, int timeout_ms = 5000);

}  // namespace ombrel::engine::voip
