#include "engine/firewall/firewall_window.h"

#include <algorithm>
#include <utility>

#include "base/text_case.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/firewall/firewall_handle.h"
#include "platform/socket.h"
#include "platform/socket_wait.h"
#include "protocol/firewall_wire.h"

namespace ombrel::engine {

namespace fw = protocol::firewall;

namespace {

// Once one probe of a port got through, the others get this much longer.
constexpr int kAfterFirstAnswerMs = 50;
// The timeout check waits this much beyond the group's timeout.
constexpr int kCheckExtraMs = 10000;
// The server sends the late datagram when the port's time (timeout + 10 s
// from its opening) is up, which is when a wait of the same length that began
// with the echo ends: a little more lets it arrive.
constexpr int kLateGraceMs = 2000;
constexpr size_t kDatagramBuffer = 1500;

int64_t Now() {
  return EngineClock().NowMs();
}

int32_t Elapsed(int64_t now, int64_t since) {
  return static_cast<int32_t>(std::clamp<int64_t>(now - since, 0, INT32_MAX));
}

// Probe timeouts: the group's, unless it is unset or 10 s and above.
int ProbeTimeout(const FirewallPortGroup& g) {
  return (g.timeout_ms <= 0 || g.timeout_ms >= 10000) ? kDefaultFirewallTimeoutMs : g.timeout_ms;
}

}  // namespace

struct FirewallPortWindow::Port {
  int port = 0;
  uint32_t token = 0;
  int result = 0;
  int timeout = 0;
  int64_t reference = 0;
  size_t sockets = 0;  // what it counts against the window
  // TCP: one socket per probe, pending until its connect ended.
  std::vector<platform::Socket> streams;
  std::vector<int64_t> started;
  std::vector<uint8_t> pending;
  // UDP: one connected socket for every probe.
  platform::Socket datagram;
  bool no_socket = false;
  std::vector<int64_t> sent;
  int answers = 0;
  // The timeout check's wait for the late datagram, after the echoes.
  bool checking = false;
  bool check_passed = false;
  int64_t check_until = 0;
  bool over = false;

  int64_t deadline() const { return checking ? check_until : reference + timeout; }
};

FirewallPortWindow::FirewallPortWindow(FirewallTestHandle* handle, FirewallPortGroup* group,
                                       std::string target, size_t max_ports)
    : handle_(handle), group_(group), target_(std::move(target)), max_ports_(max_ports) {
  if (max_ports_ < 1) max_ports_ = 1;
  // Once for all ports: a name look-up elsewhere in the process never holds
  // up a port's start.
  if (!target_.empty()) target_address_ = ResolveAddress(target_.c_str());
}

FirewallPortWindow::~FirewallPortWindow() = default;

size_t FirewallPortWindow::room() const {
  if (ports_.size() >= max_ports_) return 0;
  const size_t each = group_->udp() ? 1 : static_cast<size_t>(std::max(group_->probes, 1));
  const size_t by_sockets = sockets_ + each > kMaxFirewallSocketsInFlight
                                ? 0
                                : (kMaxFirewallSocketsInFlight - sockets_) / each;
  const size_t room = std::min(max_ports_ - ports_.size(), by_sockets);
  // A port always gets its probes, even when they alone exceed the bound.
  return ports_.empty() ? std::max<size_t>(room, 1) : room;
}

void FirewallPortWindow::Start(int port, uint32_t token) {
  FirewallPortGroup& g = *group_;
  auto p = std::make_unique<Port>();
  p->port = port;
  p->token = token;
  p->timeout = ProbeTimeout(g);
  g.token = token;
  int32_t* slots = g.slots(port);
  std::fill(slots, slots + g.probes, -1);
  const platform::SockAddr address = MakeIPv4Address(target_address_, port);
  const bool resolved = target_address_ != 0;
  const auto probes = static_cast<size_t>(g.probes);
  if (!g.udp()) {
    p->streams.resize(probes);
    p->started.assign(probes, 0);
    p->pending.assign(probes, 0);
    p->sockets = probes;
    p->reference = Now();
    for (size_t i = 0; resolved && i < probes; ++i) {
      platform::Socket& s = p->streams[i];
      s = platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kStream);
      if (!s.valid() || s.SetNonBlocking(true) != 0) continue;
      p->started[i] = Now();
      if (s.Connect(address) != 0) {
        p->pending[i] = 1;
        continue;
      }
      slots[i] = Elapsed(Now(), p->started[i]);
      if (p->result == 0) {
        p->result = 1;
        p->reference = Now();
        p->timeout = kAfterFirstAnswerMs;
      }
    }
  } else {
    p->sockets = 1;
    if (resolved) {
      p->datagram =
          platform::Socket::Open(platform::Family::kIPv4, platform::SocketType::kDatagram);
    }
    // A connected socket hears only the port it probes.
    if (!p->datagram.valid() || p->datagram.Connect(address) != 0) {
      p->no_socket = true;
      p->over = true;
    } else {
      p->sent.assign(probes, 0);
      for (size_t i = 0; i < probes; ++i) {
        const std::string text =
            g.timeout_check
                ? fw::FormatCheckDatagram(g.payload, static_cast<int>(i), token, g.timeout_ms)
                : g.payload;
        p->sent[i] = Now();
        p->datagram.Send(text.data(), text.size());
      }
      p->reference = Now();
    }
  }
  sockets_ += p->sockets;
  ports_.push_back(std::move(p));
}

void FirewallPortWindow::Step(int wait_ms, const Done& done) {
  FirewallPortGroup& g = *group_;
  const bool terminated = handle_->Terminate.load() != 0;
  std::vector<platform::NativeSocket> fds;
  std::vector<uint8_t> want_write;
  std::vector<std::pair<size_t, size_t>> owner;  // port index, probe index
  int64_t now = Now();
  int64_t wait = std::max(wait_ms, 0);
  for (size_t k = 0; k < ports_.size() && !terminated; ++k) {
    Port& p = *ports_[k];
    if (p.over) {
      wait = 0;
      continue;
    }
    wait = std::min<int64_t>(wait, std::max<int64_t>(p.deadline() - now, 0));
    if (!g.udp()) {
      for (size_t i = 0; i < p.streams.size(); ++i) {
        if (p.pending[i] == 0) continue;
        fds.push_back(p.streams[i].fd());
        want_write.push_back(1);
        owner.emplace_back(k, i);
      }
    } else {
      fds.push_back(p.datagram.fd());
      want_write.push_back(0);
      owner.emplace_back(k, 0);
    }
  }
  std::vector<uint8_t> ready;
  if (!terminated && !fds.empty()) {
    if (platform::WaitReadySet(fds, want_write, static_cast<int>(wait), &ready) < 0) ready.clear();
  } else if (!terminated && wait > 0) {
    EngineClock().SleepMs(static_cast<int>(wait));
  }
  now = Now();
  char buffer[kDatagramBuffer];
  for (size_t r = 0; r < ready.size(); ++r) {
    if (ready[r] == 0) continue;
    Port& p = *ports_[owner[r].first];
    if (!g.udp()) {
      const size_t i = owner[r].second;
      p.pending[i] = 0;
      if (p.streams[i].PendingError() != 0) continue;
      g.slots(p.port)[i] = Elapsed(now, p.started[i]);
      if (p.result == 0) {
        p.result = 1;
        p.reference = now;
        p.timeout = kAfterFirstAnswerMs;
      }
      continue;
    }
    const long n = p.datagram.Recv(buffer, sizeof buffer);
    if (n < 0) continue;  // an ICMP error: keep listening
    if (p.checking) {
      g.slots(p.port)[0] = Elapsed(now, p.sent[0]);
      p.check_passed = true;
      p.over = true;
      continue;
    }
    const std::string_view text(buffer, static_cast<size_t>(n));
    if (!g.expected_reply.empty() && !base::StartsWithNoCase(text, g.expected_reply)) continue;
    // Answers beyond the probes sent have no slot (and end the echo phase).
    if (p.answers >= g.probes) continue;
    p.result = 1;
    if (!g.timeout_check) {
      // The k-th answer is timed against the k-th probe.
      g.slots(p.port)[p.answers] = Elapsed(now, p.sent[static_cast<size_t>(p.answers)]);
      if (p.answers == 0) {
        p.reference = now;
        p.timeout = kAfterFirstAnswerMs;
      }
    }
    ++p.answers;
  }
  for (size_t k = 0; k < ports_.size();) {
    Port& p = *ports_[k];
    bool end = terminated || p.over;
    if (!end && !p.checking) {
      bool waiting = now - p.reference < p.timeout;
      if (!g.udp()) {
        waiting = waiting && std::find(p.pending.begin(), p.pending.end(), 1) != p.pending.end();
      } else {
        waiting = waiting && p.answers < g.probes;
      }
      if (!waiting) {
        if (g.udp() && g.timeout_check && p.result == 1) {
          p.checking = true;
          p.check_until = now + g.timeout_ms + kCheckExtraMs + kLateGraceMs;
        } else {
          end = true;
        }
      }
    } else if (!end && now >= p.check_until) {
      end = true;
    }
    if (end) {
      End(k, done);
    } else {
      ++k;
    }
  }
}

void FirewallPortWindow::End(size_t index, const Done& done) {
  std::unique_ptr<Port> p = std::move(ports_[index]);
  ports_.erase(ports_.begin() + static_cast<std::ptrdiff_t>(index));
  sockets_ -= p->sockets;
  FirewallPortGroup& g = *group_;
  if (!g.udp()) {
    LogPrintf("FirewallTest: to TCP port %d on %s\n", p->port, target_.c_str());
  } else if (p->no_socket) {
    LogText("Failed to create UDP socket for SIP test\n");
    handle_->probes_sent.fetch_add(g.probes);
    done(p->port, 0);
    return;
  } else {
    LogPrintf("FirewallTest: to UDP port %d on %s\n", p->port, target_.c_str());
    if (g.timeout_check && p->result == 1) {
      LogText("Performing firewall timeout check...\n");
      if (p->check_passed) {
        LogText("Passed\n");
      } else {
        p->result = 0;
        LogText("Failed\n");
      }
    }
  }
  const int32_t* s = g.slots(p->port);
  for (int i = 0; i < g.probes; ++i) {
    if (s[i] >= 0) {
      LogPrintf(" %dms\n", static_cast<int>(s[i]));
    } else {
      LogText(" --\n");
    }
  }
  handle_->probes_sent.fetch_add(g.probes);
  const int port = p->port;
  const int result = p->result;
  p.reset();  // the sockets close before the port counts as done
  done(port, result);
}

}  // namespace ombrel::engine
