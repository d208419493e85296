// Runs one firewall test through the engine API, with the page's port-group
// text, and prints every tested port as "open" or "blocked" with its protocol,
// one per line, then a summary line. For labs and benchmarks.
//
//   ombrel-firewalltest --server HOST:PORT --groups TEXT [--report] [--echo]

#include <cstdio>
#include <string>

#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/firewall/firewall_engine.h"
#include "platform/clock.h"
#include "protocol/firewall_wire.h"

using namespace ombrel::engine;
namespace fw = ombrel::protocol::firewall;

int main(int argc, char** argv) {
  std::string server;
  std::string groups;
  bool report = false;
  int echo = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--server") {
      server = value();
    } else if (arg == "--groups") {
      groups = value();
    } else if (arg == "--report") {
      report = true;
    } else if (arg == "--echo") {
      echo = 1;
    } else {
      fprintf(stderr, "usage: %s --server HOST:PORT --groups TEXT [--report] [--echo]\n", argv[0]);
      return 2;
    }
  }
  // A lab may ask for more than a page could.
  fw::PortGroupLimits limits;
  limits.max_ports = 65535 * 2;
  limits.max_probe_total = 1'000'000;
  std::string error;
  const auto specs = fw::ParsePortGroupText(groups, limits, &error);
  if (server.empty() || !specs) {
    fprintf(stderr, "bad arguments: %s\n", server.empty() ? "no --server" : error.c_str());
    return 2;
  }
  SetEngineLogSize(1 << 20);
  FirewallTestHandle* h = nullptr;
  if (int rc = CreateFirewallTest(&h, server.c_str(), report ? server.c_str() : nullptr, echo)) {
    fprintf(stderr, "create failed: %d\n", rc);
    return 1;
  }
  for (const fw::PortGroupSpec& s : *specs) {
    const int protocol = s.tcp ? kFirewallTcp : kFirewallUdp;
    const int rc = AddFirewallPortGroupFull(
        h, protocol, s.first_port, s.last_port, s.probes, s.timeout_ms, s.timeout_check ? 1 : 0,
        s.target.empty() ? nullptr : s.target.c_str(), s.payload.c_str(), s.expected_reply.c_str());
    if (rc != 0) {
      fprintf(stderr, "group refused: %d\n", rc);
      DestroyFirewallTest(h);
      return 1;
    }
  }
  const int64_t start = ombrel::platform::NowMs();
  StartFirewallTest(h, 1);
  const int64_t took = ombrel::platform::NowMs() - start;
  int state = 0;
  GetFirewallTestState(h, &state);
  int open = 0;
  int blocked = 0;
  for (int protocol : {kFirewallTcp, kFirewallUdp}) {
    for (int port = 1; port <= 65535; ++port) {
      int result = -1;
      if (GetFirewallPortResult(h, port, protocol, &result) != 0) break;
      if (result < 0) continue;
      printf("%s %s %d\n", result == 1 ? "open" : "blocked",
             protocol == kFirewallTcp ? "tcp" : "udp", port);
      ++(result == 1 ? open : blocked);
    }
  }
  printf("state=%d open=%d blocked=%d ms=%lld\n", state, open, blocked,
         static_cast<long long>(took));
  DestroyFirewallTest(h);
  return state == kStateComplete ? 0 : 1;
}
