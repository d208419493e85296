#pragma once

// The ports of one group that are being probed at the same time. Each port
// keeps its own timing: its probes start together when it starts, it has the
// group's timeout from then, and once one probe got through the others get
// 50 ms more. One poll waits for every socket of every port, so a dropped
// port costs its timeout once, side by side with the others.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ombrel::engine {

struct FirewallTestHandle;
struct FirewallPortGroup;

// Sockets a window holds at once at most (each probe of a TCP port is one,
// a UDP port is one): well inside a process's usual descriptor limit.
inline constexpr size_t kMaxFirewallSocketsInFlight = 256;

class FirewallPortWindow {
 public:
  // target: dotted address the probes go to. max_ports: ports at once (at
  // least 1); the sockets they take are bounded by kMaxFirewallSocketsInFlight.
  FirewallPortWindow(FirewallTestHandle* handle, FirewallPortGroup* group, std::string target,
                     size_t max_ports);
  ~FirewallPortWindow();
  FirewallPortWindow(const FirewallPortWindow&) = delete;
  FirewallPortWindow& operator=(const FirewallPortWindow&) = delete;

  // How many more ports may start now.
  size_t room() const;
  size_t size() const { return ports_.size(); }

  // Sends the port's probes now. token: the port's timeout-check token.
  void Start(int port, uint32_t token);

  // The port's probing is over; result 1 when a probe got through. Its slots
  // are filled and its lines logged, all of them together.
  using Done = std::function<void(int port, int result)>;
  // Waits up to wait_ms for answers, and ends every port whose probing is
  // over (in the order they end). With a terminate request every port ends
  // at once with what it has.
  void Step(int wait_ms, const Done& done);

 private:
  struct Port;
  void End(size_t index, const Done& done);

  FirewallTestHandle* handle_;
  FirewallPortGroup* group_;
  std::string target_;
  uint32_t target_address_ = 0;  // host order, 0 when not resolved
  size_t max_ports_;
  size_t sockets_ = 0;
  std::vector<std::unique_ptr<Port>> ports_;
};

}  // namespace ombrel::engine
