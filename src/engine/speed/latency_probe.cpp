#include "engine/speed/latency_probe.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/http_client.h"
#include "platform/clock.h"

namespace ombrel::engine {

namespace lw = protocol::latency;

namespace {

constexpr int kConnectTimeoutMs = 3000;
constexpr int64_t kHeadTimeoutMs = 3000;
// Probes awaiting an answer per method: a few seconds' worth at the usual
// interval. When more are due the oldest counts as lost.
constexpr size_t kMaxPending = 64;

const char* Name(LatencyMethod m) {
  return m == LatencyMethod::kUdp ? "UDP" : "TCP";
}

}  // namespace

LatencyProber::LatencyProber(const std::atomic<int32_t>* terminate)
    : LatencyProber(terminate, Timing{}) {}

LatencyProber::LatencyProber(const std::atomic<int32_t>* terminate, Timing timing)
    : terminate_(terminate), timing_(timing) {
  timing_.interval_ms = std::max(timing_.interval_ms, 1);
}

LatencyProber::~LatencyProber() {
  Stop();
}

bool LatencyProber::has(LatencyMethod m) const {
  return channels_[Index(m)].socket != nullptr;
}

bool LatencyProber::Open(const char* host, int http_port, int udp_port) {
  const bool tcp = OpenTcp(host, http_port);
  const bool udp = udp_port != 0 && OpenUdp(host, udp_port);
  return tcp || udp;
}

bool LatencyProber::OpenTcp(const char* host, int port) {
  platform::SockAddr address;
  if (ResolveName(host, port, &address) == 0) return false;
  int rtt = -1;
  EngineSocketPtr s(TcpConnect(address, &rtt, 0, 0, kConnectTimeoutMs));
  if (!s) {
    LogPrintf("Latency: no TCP connection to %s port %d\n", host, port);
    return false;
  }
  s->socket.SetNoDelay(true);
  // Straight to the server, as the data connections go: a proxy would time
  // itself, not the line.
  const std::string request =
      BuildGetRequest(host, port, std::string(lw::kPath).c_str(), HttpProxySettings{});
  if (SendAll(s.get(), request.data(), static_cast<int>(request.size())) !=
      static_cast<int>(request.size())) {
    LogText("Latency: the TCP echo request could not be sent\n");
    return false;
  }
  std::string head;
  const int64_t start = platform::NowMs();
  for (;;) {
    const size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Nothing was asked yet, so nothing may follow the head.
      if (!lw::EchoHeadAccepted(head) || end + 4 != head.size()) break;
      s->socket.SetNonBlocking(true);
      channels_[Index(LatencyMethod::kTcp)].socket = std::move(s);
      return true;
    }
    if (head.size() > lw::kMaxEchoHead || platform::NowMs() - start > kHeadTimeoutMs ||
        Stopping()) {
      break;
    }
    char buffer[256];
    const size_t want = std::min(sizeof buffer, lw::kMaxEchoHead + 1 - head.size());
    const int n = SocketReceive(s.get(), 0, 100'000, buffer, static_cast<int>(want));
    if (n < 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  LogText("Latency: the server did not open its TCP echo\n");
  return false;
}

bool LatencyProber::OpenUdp(const char* host, int port) {
  EngineSocketPtr s(CreateUdpSocket(host, port, 0));
  if (!s) {
    LogPrintf("Latency: no UDP socket for %s port %d\n", host, port);
    return false;
  }
  // Connected, the socket takes datagrams from the echo's address only.
  if (s->socket.Connect(s->remote) != 0 || s->socket.SetNonBlocking(true) != 0) {
    LogPrintf("Latency: the UDP socket cannot reach %s port %d\n", host, port);
    return false;
  }
  channels_[Index(LatencyMethod::kUdp)].socket = std::move(s);
  return true;
}

bool LatencyProber::Stopping() const {
  return stop_.load() || (terminate_ != nullptr && terminate_->load() != 0);
}

void LatencyProber::RunIdle(int count) {
  if (count > 0) Loop(count, Phase::kIdle);
}

bool LatencyProber::Start() {
  if (thread_.joinable()) return true;
  LogCaptureRef capture = CurrentLogCapture();
  try {
    thread_ = std::thread([this, capture] {
      AttachLogCapture(capture);
      Loop(-1, Phase::kLoaded);
      EndThreadLog();
    });
  } catch (const std::system_error&) {
    LogText("Latency: StartThread failed\n");
    return false;
  }
  return true;
}

void LatencyProber::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::vector<LatencySample>* LatencyProber::Samples(Channel* c, Phase phase) {
  std::vector<LatencySample>* list = phase == Phase::kIdle     ? &c->idle
                                     : phase == Phase::kLoaded ? &c->loaded
                                                               : nullptr;
  if (list == nullptr || list->size() >= timing_.max_samples) return nullptr;
  return list;
}

void LatencyProber::Loop(int rounds, Phase phase) {
  const int64_t interval_us = int64_t{timing_.interval_ms} * 1000;
  int64_t next_us = platform::NowUs();
  int sent = 0;
  while (!Stopping() && (rounds < 0 || sent < rounds)) {
    if (!has(LatencyMethod::kUdp) && !has(LatencyMethod::kTcp)) break;
    const int64_t now = platform::NowUs();
    if (now >= next_us) {
      // The loaded phase counts only what goes out while the transfer runs.
      SendRound(phase == Phase::kLoaded && !recording_.load() ? Phase::kNone : phase);
      ++sent;
      next_us += interval_us;
      // A round missed (a slow machine) is skipped, not sent in a burst.
      if (next_us <= now) next_us = now + interval_us;
      if (rounds >= 0 && sent >= rounds) break;
    }
    Receive(std::min(next_us, Earliest()));
    ExpireLost(platform::NowUs());
  }
  Drain();
}

void LatencyProber::SendRound(Phase phase) {
  Send(LatencyMethod::kUdp, phase);
  Send(LatencyMethod::kTcp, phase);
}

void LatencyProber::Send(LatencyMethod m, Phase phase) {
  Channel& c = channels_[Index(m)];
  if (!c.socket) return;
  // One probe at a time on the TCP echo: a second one would queue behind the
  // first and time the wait for it.
  if (m == LatencyMethod::kTcp && !c.pending.empty()) return;
  // The oldest probe still due counts as lost (its sample keeps -1).
  if (c.pending.size() >= kMaxPending) c.pending.pop_front();
  const uint32_t sequence = c.next_sequence++;
  const int64_t sent_us = platform::NowUs();
  long n;
  size_t want;
  if (m == LatencyMethod::kUdp) {
    const auto probe = lw::EncodeRequest({sequence, static_cast<uint64_t>(sent_us)});
    want = probe.size();
    n = c.socket->socket.Send(probe.data(), probe.size());
  } else {
    const std::string line = lw::FormatTcpProbe(sequence);
    want = line.size();
    n = c.socket->socket.Send(line.data(), line.size());
  }
  // A line the TCP echo cannot take ends it; a datagram the socket refuses
  // (no buffer room, an ICMP error of a closed port) is a lost probe.
  if (n != static_cast<long>(want) && m == LatencyMethod::kTcp) {
    CloseChannel(m, "the TCP echo takes no more probes");
    return;
  }
  Pending p{sequence, sent_us, phase, 0};
  if (std::vector<LatencySample>* list = Samples(&c, phase)) {
    p.index = list->size();
    list->push_back({EngineClock().NowMs(), -1});
  } else {
    p.phase = Phase::kNone;
  }
  c.pending.push_back(p);
}

int64_t LatencyProber::Earliest() const {
  int64_t earliest = INT64_MAX;
  for (const Channel& c : channels_) {
    if (!c.pending.empty()) {
      earliest =
          std::min(earliest, c.pending.front().sent_us + int64_t{timing_.lost_after_ms} * 1000);
    }
  }
  return earliest;
}

void LatencyProber::Receive(int64_t until_us) {
  std::vector<platform::NativeSocket> fds;
  for (const Channel& c : channels_) {
    if (c.socket) fds.push_back(c.socket->fd());
  }
  if (fds.empty()) return;
  // Waits are cut into steps so that a stop is seen within one.
  const int64_t wait_us = std::clamp<int64_t>(until_us - platform::NowUs(), 0, 100'000);
  const int ready = platform::WaitAnyReadable(fds, static_cast<int>((wait_us + 999) / 1000));
  if (ready < 0) return;
  ReadUdp();
  ReadTcp();
}

void LatencyProber::ReadUdp() {
  Channel& c = channels_[Index(LatencyMethod::kUdp)];
  if (!c.socket) return;
  // Larger than any answer, so a longer datagram shows its size and is
  // refused rather than read in part.
  uint8_t buffer[lw::kMaxProbeSize * 2];
  for (int i = 0; i < 64; ++i) {
    const long n = c.socket->socket.Recv(buffer, sizeof buffer);
    if (n < 0) {
      // Would block, or an ICMP error of an earlier probe: nothing to read.
      if (platform::LastSocketError().kind == platform::SocketErrc::kWouldBlock) return;
      continue;
    }
    const int64_t now = platform::NowUs();
    const std::span<const uint8_t> d(buffer, static_cast<size_t>(n));
    if (const auto answer = lw::ParseAnswer(d)) {
      Answered(&c, answer->sequence, now, false);
    } else if (const auto refusal = lw::ParseRefusal(d)) {
      if (!refused_logged_) {
        refused_logged_ = true;
        LogText("Latency: the server refused probes beyond this client's share\n");
      }
      Answered(&c, refusal->sequence, now, true);
    }
  }
}

void LatencyProber::ReadTcp() {
  Channel& c = channels_[Index(LatencyMethod::kTcp)];
  if (!c.socket) return;
  char buffer[256];
  for (int i = 0; i < 16; ++i) {
    const long n = c.socket->socket.Recv(buffer, sizeof buffer);
    if (n == 0) return CloseChannel(LatencyMethod::kTcp, "the server closed the TCP echo");
    if (n < 0) {
      if (platform::LastSocketError().kind == platform::SocketErrc::kWouldBlock) return;
      return CloseChannel(LatencyMethod::kTcp, "the TCP echo failed");
    }
    const int64_t now = platform::NowUs();
    bool unexpected = false;
    const bool ok =
        c.lines.Feed(std::string_view(buffer, static_cast<size_t>(n)), [&](uint32_t sequence) {
          // Only the probe on its way may come back.
          if (c.pending.empty() || c.pending.front().sequence != sequence)
            unexpected = true;
          else
            Answered(&c, sequence, now, false);
        });
    if (!ok || unexpected) return CloseChannel(LatencyMethod::kTcp, "the TCP echo answered wrong");
  }
}

void LatencyProber::Answered(Channel* c, uint32_t sequence, int64_t now_us, bool refused) {
  for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
    if (it->sequence != sequence) continue;
    if (std::vector<LatencySample>* list = it->phase == Phase::kIdle     ? &c->idle
                                           : it->phase == Phase::kLoaded ? &c->loaded
                                                                         : nullptr) {
      const int64_t rtt = std::max<int64_t>(now_us - it->sent_us, 0);
      (*list)[it->index].rtt_us =
          refused ? kLatencyRefused : static_cast<int32_t>(std::min<int64_t>(rtt, INT32_MAX));
    }
    c->pending.erase(it);
    return;
  }
  // An answer to a probe already given up, or one never sent: not counted.
}

void LatencyProber::ExpireLost(int64_t now_us) {
  const int64_t limit_us = int64_t{timing_.lost_after_ms} * 1000;
  for (Channel& c : channels_) {
    while (!c.pending.empty() && now_us - c.pending.front().sent_us >= limit_us) {
      c.pending.pop_front();  // its sample keeps -1
    }
  }
}

void LatencyProber::Drain() {
  const int64_t until = platform::NowUs() + int64_t{timing_.drain_ms} * 1000;
  auto due = [&] {
    for (const Channel& c : channels_) {
      for (const Pending& p : c.pending) {
        if (p.phase != Phase::kNone) return true;
      }
    }
    return false;
  };
  while (due() && platform::NowUs() < until &&
         !(terminate_ != nullptr && terminate_->load() != 0)) {
    Receive(until);
    ExpireLost(platform::NowUs());
  }
  for (Channel& c : channels_) c.pending.clear();
}

void LatencyProber::CloseChannel(LatencyMethod m, const char* why) {
  Channel& c = channels_[Index(m)];
  if (!c.socket) return;
  LogPrintf("Latency: %s; no more %s probes\n", why, Name(m));
  c.socket.reset();
  c.pending.clear();
}

}  // namespace ombrel::engine
