// The page's port-group text and the test server's answers reach these
// parsers unchecked: whatever the bytes, they must end with a bounded result
// or a refusal, and what they accept must hold the promised ranges.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "protocol/firewall_wire.h"

using namespace ombrel::protocol::firewall;

namespace {

// Aborting turns any broken promise into a crash that the fuzzer reports together with the input
// that caused it.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// The same bytes go to every parser in turn, so one input exercises the group text, both query
// forms, the several-port answer, the check datagram and the target list. A refusal is acceptable,
// but where the parser gives a reason it must not be empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PortGroupLimits limits;
  std::string error;
  const auto groups = ParsePortGroupText(text, limits, &error);
  if (groups) {
    Check(!groups->empty() && groups->size() <= limits.max_groups);
    int64_t ports = 0;
    for (const PortGroupSpec& g : *groups) {
      Check(g.first_port >= 1 && g.first_port <= g.last_port && g.last_port <= 65535);
      Check(g.probes >= 1 && g.probes <= limits.max_probes);
      Check(g.timeout_ms >= 0 && g.timeout_ms <= limits.max_timeout_ms);
      Check(g.target.size() <= limits.max_field && g.payload.size() <= limits.max_field);
      // Ports are summed over the groups because the limit applies to the whole text; one group
      // alone could stay under max_ports while all of them exceed it.
      ports += g.last_port - g.first_port + 1;
    }
    Check(ports <= limits.max_ports);
  } else {
    Check(!error.empty());
  }
  std::string reason;
  const auto request = ParseOpenPortQuery(text, &reason);
  if (request) {
    Check(request->port >= 1 && request->port <= 65535 && request->thread_timeout_ms >= 0);
  } else {
    Check(!reason.empty());
  }
  // The 64 passed here is the max_ports of the list, so an accepted request must name between one
  // and 64 ports. The done list is only held to kMaxPortsPerRequest.
  if (const auto several = ParseOpenPortsQuery(text, 64, &reason)) {
    Check(!several->ports.empty() && several->ports.size() <= 64);
    Check(several->done.size() <= kMaxPortsPerRequest);
    for (int p : several->ports) Check(p >= 1 && p <= 65535);
  }
  // Both ends of the valid range are included, so an answer that names port 1 or 65535 counts as
  // one for an asked port.
  const std::vector<int> asked = {1, 80, 443, 65535};
  if (const auto outcomes = ParseOpenPortsAnswer(text, asked)) {
    Check(!outcomes->empty() && outcomes->size() <= asked.size());
    for (const PortOutcome& o : *outcomes) Check(o.outcome.size() <= 128);
  }
  (void)OpenPortAccepted(text);
  if (const auto tag = ParseCheckDatagram(text)) {
    Check(tag->index >= 0 && tag->timeout_ms >= 0);
  }
  (void)TargetListNames(text, "host");
  return 0;
}
