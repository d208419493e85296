// The firewall worker: one port after another, ask the test server to open
// it, then probe it. Probes of a port run at once and are waited for with
// poll, so a port costs one round trip when open and its timeout when not.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text_case.h"
#include "engine/core/encoding.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/http_client.h"
#include "engine/firewall/firewall_handle.h"
#include "platform/ipv4_address.h"
#include "platform/socket.h"
#include "protocol/firewall_wire.h"

namespace ombrel::engine {

namespace fw = protocol::firewall;

namespace {

// Once one probe of a port got through, the others get this much longer.
constexpr int kAfterFirstAnswerMs = 50;
// The longest single wait, so a terminate request is seen soon.
constexpr int kTcpWaitStepMs = 100;
constexpr int kUdpWaitStepMs = 10;
// The timeout check waits this much beyond the group's timeout.
constexpr int kCheckExtraMs = 10000;
// The server sends the late datagram when the port's time (timeout + 10 s
// from its opening) is up, which is when a wait of the same length that began
// with the echo ends: a little more lets it arrive.
constexpr int kLateGraceMs = 2000;
constexpr int kOpenRequestDeadlineMs = 15000;
constexpr size_t kDatagramBuffer = 1500;
// How much of the server's answer the log shows.
constexpr size_t kAnswerLogMax = 128;

bool Terminated(const FirewallTestHandle* h) {
  return h->Terminate.load() != 0;
}

int64_t Now() {
  return EngineClock().NowMs();
}

// Probe timeouts: the group's, unless it is unset or 10 s and above.
int ProbeTimeout(const FirewallPortGroup& g) {
  return (g.timeout_ms <= 0 || g.timeout_ms >= 10000) ? kDefaultFirewallTimeoutMs : g.timeout_ms;
}

void LogSlots(const FirewallPortGroup& g, int port) {
  const int32_t* s = g.slots(port);
  for (int i = 0; i < g.probes; ++i) {
    if (s[i] >= 0) {
      LogPrintf(" %dms\n", static_cast<int>(s[i]));
    } else {
      LogText(" --\n");
    }
  }
}

void CollectBody(const char* data, int length, void* user, const HttpResponse*) {
  auto* body = static_cast<std::string*>(user);
  body->assign(data, static_cast<size_t>(std::max(length, 0)));
}

std::string Dotted(uint32_t host_order) {
  return platform::IPv4FromHostOrder(host_order, 0).ip();
}

std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kAnswerLogMax)) {
    if (c == '\r' || c == '\n') break;
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}

// Asks the test server to open the port. True when it accepted.
bool RequestOpenPort(FirewallTestHandle* h, FirewallPortGroup* g, int port) {
  int thread_timeout = g->timeout_ms + (g->timeout_check ? kCheckExtraMs : 0);
  if (thread_timeout == 0) thread_timeout = 5000;
  const std::string path =
      fw::FormatOpenPortPath(port, thread_timeout, g->udp(), h->server_address_text, g->token);
  LogPrintf("Sending open firewall %s port %d to %s\n", g->udp() ? "udp" : "tcp", port,
            h->server->host.c_str());
  std::string body;
  HttpResponse summary;
  const int status = HttpGetUrl(h->server->host.c_str(), h->server->port, path.c_str(), CollectBody,
                                &body, 1, &summary, kOpenRequestDeadlineMs);
  if (status != 200) {
    LogText("Open firewall test port failed\n");
    return false;
  }
  LogPrintf("Open firewall test port: %s\n", Printable(body).c_str());
  return fw::OpenPortAccepted(body);
}

}  // namespace

int ProbeTcpPort(FirewallTestHandle* h, FirewallPortGroup* g, int port, const char* target) {
  int timeout = ProbeTimeout(*g);
  int32_t* slots = g->slots(port);
  std::fill(slots, slots + g->probes, -1);
  int result = 0;
  platform::SockAddr address;
  const bool resolved = ResolveName(target, port, &address) != 0;
  std::vector<platform::Socket> sockets(static_cast<size_t>(g->probes));
  std::vector<int64_t> started(sockets.size(), 0);
  std::vector<uint8_t> pending(sockets.size(), 0);
  int64_t reference = Now();
  for (size_t i = 0; resolved && i < sockets.size(); ++i) {
    sockets[i] = platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kStream);
    if (!sockets[i].valid() || sockets[i].SetNonBlocking(true) != 0) continue;
    started[i] = Now();
    if (sockets[i].Connect(address) == 0) {
      slots[i] = static_cast<int32_t>(std::max<int64_t>(Now() - started[i], 0));
      if (result == 0) {
        result = 1;
        reference = Now();
        timeout = kAfterFirstAnswerMs;
      }
    } else {
      pending[i] = 1;
    }
  }
  std::vector<platform::NativeSocket> fds;
  std::vector<size_t> which;
  std::vector<uint8_t> ready;
  while (!Terminated(h)) {
    fds.clear();
    which.clear();
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (pending[i] == 0) continue;
      fds.push_back(sockets[i].fd());
      which.push_back(i);
    }
    if (fds.empty()) break;
    const int64_t left = timeout - (Now() - reference);
    if (left <= 0) break;
    if (platform::WaitWritableSet(fds, static_cast<int>(std::min<int64_t>(left, kTcpWaitStepMs)),
                                  &ready) < 0) {
      break;
    }
    const int64_t now = Now();
    for (size_t k = 0; k < which.size(); ++k) {
      if (ready[k] == 0) continue;
      const size_t i = which[k];
      pending[i] = 0;
      if (sockets[i].PendingError() != 0) continue;
      slots[i] = static_cast<int32_t>(std::max<int64_t>(now - started[i], 0));
      if (result == 0) {
        result = 1;
        reference = now;
        timeout = kAfterFirstAnswerMs;
      }
    }
  }
  LogPrintf("FirewallTest: to TCP port %d on %s\n", port, target);
  LogSlots(*g, port);
  sockets.clear();
  h->probes_sent.fetch_add(g->probes);
  return result;
}

int ProbeUdpPort(FirewallTestHandle* h, FirewallPortGroup* g, int port, const char* target) {
  int timeout = ProbeTimeout(*g);
  int32_t* slots = g->slots(port);
  std::fill(slots, slots + g->probes, -1);
  platform::SockAddr address;
  platform::Socket socket;
  if (ResolveName(target, port, &address) != 0) {
    socket = platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
  }
  // A connected socket hears only the port it probes.
  if (!socket.valid() || socket.Connect(address) != 0) {
    LogText("Failed to create UDP socket for SIP test\n");
    h->probes_sent.fetch_add(g->probes);
    return 0;
  }
  std::vector<int64_t> sent(static_cast<size_t>(g->probes), 0);
  for (int i = 0; i < g->probes; ++i) {
    const std::string datagram =
        g->timeout_check ? fw::FormatCheckDatagram(g->payload, i, g->token, g->timeout_ms)
                         : g->payload;
    sent[static_cast<size_t>(i)] = Now();
    socket.Send(datagram.data(), datagram.size());
  }
  int result = 0;
  int answers = 0;
  int64_t reference = Now();
  char buffer[kDatagramBuffer];
  auto accepted = [&](long n) {
    if (n < 0) return false;  // an ICMP error: keep listening
    const std::string_view datagram(buffer, static_cast<size_t>(n));
    return g->expected_reply.empty() || base::StartsWithNoCase(datagram, g->expected_reply);
  };
  while (answers < g->probes && !Terminated(h)) {
    const int64_t left = timeout - (Now() - reference);
    if (left <= 0) break;
    if (platform::WaitReadable(socket, static_cast<int>(std::min<int64_t>(left, kUdpWaitStepMs))) !=
        1) {
      continue;
    }
    const long n = socket.Recv(buffer, sizeof buffer);
    if (!accepted(n)) continue;
    result = 1;
    if (!g->timeout_check) {
      // The k-th answer is timed against the k-th probe; answers beyond the
      // probes sent have no slot.
      slots[answers] = static_cast<int32_t>(std::max<int64_t>(Now() - sent[answers], 0));
      if (answers == 0) {
        reference = Now();
        timeout = kAfterFirstAnswerMs;
      }
    }
    ++answers;
  }
  LogPrintf("FirewallTest: to UDP port %d on %s\n", port, target);
  h->probes_sent.fetch_add(g->probes);
  if (g->timeout_check && result == 1) {
    LogText("Performing firewall timeout check...\n");
    const int64_t wait_until = Now() + g->timeout_ms + kCheckExtraMs + kLateGraceMs;
    bool passed = false;
    while (!passed && !Terminated(h)) {
      const int64_t left = wait_until - Now();
      if (left <= 0) break;
      if (platform::WaitReadable(socket, static_cast<int>(std::min<int64_t>(left, 100))) != 1) {
        continue;
      }
      if (socket.Recv(buffer, sizeof buffer) < 0) continue;
      slots[0] = static_cast<int32_t>(std::max<int64_t>(Now() - sent[0], 0));
      passed = true;
    }
    if (passed) {
      LogText("Passed\n");
    } else {
      result = 0;
      LogText("Failed\n");
    }
  }
  LogSlots(*g, port);
  return result;
}

namespace {

void TestGroup(FirewallTestHandle* h, FirewallPortGroup* g) {
  try {
    g->times.assign(static_cast<size_t>(g->port_count()) * static_cast<size_t>(g->probes), -1);
  } catch (const std::bad_alloc&) {
    g->times.clear();
  }
  if (g->times.empty()) return;
  std::string target_text;
  if (!g->target.empty()) {
    const uint32_t address = ResolveAddress(g->target.c_str());
    if (address == 0) {
      LogPrintf("Failed to resolve %s\n", g->target.c_str());
    } else {
      target_text = Dotted(address);
    }
  }
  for (int port = g->first_port; port <= g->last_port && !Terminated(h); ++port) {
    if (port < 1 || port > 65535) continue;
    g->token = static_cast<uint32_t>(Now() % fw::kTokenModulus);
    int result = 0;
    const bool may_probe = !g->target.empty() ? !target_text.empty() : RequestOpenPort(h, g, port);
    const char* target = g->target.empty() ? h->server_address_text.c_str() : target_text.c_str();
    if (may_probe) {
      result = g->udp() ? ProbeUdpPort(h, g, port, target) : ProbeTcpPort(h, g, port, target);
    } else if (Terminated(h)) {
      break;
    }
    if (result == 1) {
      ++g->open;
      h->open_ports.fetch_add(1);
    } else {
      ++g->blocked;
      h->blocked_ports.fetch_add(1);
    }
  }
  g->blocked_list = BuildBlockedPortList(*g);
  if (g->blocked_list.empty()) {
    LogText("No blocked ports\n");
  } else {
    LogPrintf("Blocked ports: %s\n", g->blocked_list.c_str());
  }
}

// The hosts a page may have probed besides the test server: those its
// configuration names. Any other would let a web page scan the user's network.
bool TargetsAllowed(FirewallTestHandle* h) {
  const std::string* list =
      h->server->values.Find(std::string(fw::kFirewallGroup) + std::string(fw::kKeyTargets));
  for (const auto& g : h->groups) {
    if (g->target.empty()) continue;
    if (list == nullptr || !fw::TargetListNames(*list, g->target)) {
      LogPrintf("Firewall target %s is not named by the test server\n", g->target.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

void FirewallTestWorker(FirewallTestHandle* h) {
  const char* host = h->server->host.c_str();
  h->server_address = ResolveAddress(host);
  if (h->server_address == 0) {
    LogPrintf("Failed to resolve test server '%s'\n", host);
    FailHandle(h, kErrServerUnreachable);
  } else if (GetServerConfig(h->server.get()) == 0) {
    LogPrintf("\nFailed to get configuration of server '%s'\n", host);
    FailHandle(h, kErrServerUnreachable);
  } else if (TicketsOff() == 0 &&
             GetServerTicket(h->server.get(), nullptr, nullptr, &h->Terminate) == 0) {
    LogPrintf("\nServer '%s' busy\n", host);
    FailHandle(h, kErrServerBusy);
  } else if (!TargetsAllowed(h)) {
    FailHandle(h, kErrForbidden);
  } else {
    h->server_address_text = Dotted(h->server_address);
    PublishState(h, kStateTesting);
    EngineClock().SleepMs(1);
    for (const auto& g : h->groups) {
      if (Terminated(h) || LoadState(h->State) != kStateTesting) break;
      h->current = g.get();
      TestGroup(h, g.get());
      if (!Terminated(h)) PostFirewallGroupReport(h, g.get());
    }
    if (Terminated(h)) {
      PublishState(h, kStateTerminated);
    } else if (LoadState(h->State) == kStateTesting) {
      h->HasResults.store(1);
      PublishState(h, kStateComplete);
    }
  }
  EndThreadLog();
  h->Busy.store(0);
}

}  // namespace ombrel::engine
