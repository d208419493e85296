#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/text_case.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/route/route_handle.h"

namespace ombrel::engine {

namespace route = protocol::route;

namespace {

uint32_t Now() {
  return static_cast<uint32_t>(EngineClock().NowMs());
}

class SocketProber final : public RouteProber {
 public:
  explicit SocketProber(platform::IcmpSocket socket) : socket_(std::move(socket)) {}
  platform::IcmpMode mode() const override { return socket_.mode(); }
  uint16_t identifier() const override { return socket_.identifier(); }
  int SetTtl(int ttl, int* error) override {
    if (socket_.SetTtl(ttl) == 0) return 0;
    *error = platform::LastSocketError().code;
    return -1;
  }
  void Send(uint32_t destination, uint16_t sequence) override {
    uint8_t echo[route::kEchoSize];
    route::BuildEchoRequest(echo, socket_.identifier(), sequence,
                            static_cast<uint32_t>(std::clock()));
    socket_.SendTo(echo, sizeof echo, destination);
  }
  int Receive(int timeout_ms, platform::IcmpMessage* out) override {
    return socket_.Receive(timeout_ms, out) == 1 ? 1 : 0;
  }

 private:
  platform::IcmpSocket socket_;
};

std::mutex factory_mutex;
RouteProberFactory test_factory;

std::unique_ptr<RouteProber> OpenProber(int* error, platform::IcmpMode* mode) {
  {
    std::lock_guard lock(factory_mutex);
    if (test_factory) return test_factory(error, mode);
  }
  platform::SocketError why;
  platform::IcmpSocket socket =
      platform::IcmpSocket::Open(platform::IcmpPreference::kRawFirst, &why);
  if (!socket.valid()) {
    *error = why.code;
    return nullptr;
  }
  *mode = socket.mode();
  return std::make_unique<SocketProber>(std::move(socket));
}

// Receives and places answers until `window_ms` has passed.
void ReceiveFor(RouteTestHandle* h, RouteProber& prober, int window_ms) {
  const uint32_t until = Now() + static_cast<uint32_t>(window_ms);
  platform::IcmpMessage message;
  for (;;) {
    const auto left = static_cast<int32_t>(until - Now());
    if (left <= 0) break;
    if (prober.Receive(left, &message) != 1) continue;
    // Stamped with its arrival, not with when this loop got to it.
    const uint32_t arrived = Now() - static_cast<uint32_t>((message.age_us + 500) / 1000);
    std::lock_guard lock(h->hops_mutex);
    ApplyIcmpMessageLocked(h, message, prober.mode(), prober.identifier(), arrived);
  }
}

}  // namespace

void SetRouteProberFactoryForTest(RouteProberFactory factory) {
  std::lock_guard lock(factory_mutex);
  test_factory = std::move(factory);
}

RouteHop* CreateHopLocked(RouteTestHandle* h, int ttl) {
  while (static_cast<int>(h->hop_list.size()) < ttl) {
    RouteHop hop;
    const int t = static_cast<int>(h->hop_list.size()) + 1;
    hop.hop_number = t;
    hop.pings.resize(static_cast<size_t>(h->pings_per_hop));
    for (int k = 0; k < h->pings_per_hop; ++k)
      hop.pings[static_cast<size_t>(k)].sequence = route::PingSequence(t, h->pings_per_hop, k);
    h->hop_list.push_back(std::move(hop));
    h->hops_allocated = t;
  }
  return &h->hop_list[static_cast<size_t>(ttl - 1)];
}

bool ApplyIcmpMessageLocked(RouteTestHandle* h, const platform::IcmpMessage& m,
                            platform::IcmpMode mode, uint16_t identifier, uint32_t now) {
  route::IcmpAnswer answer;
  if (m.from_error_queue) {
    // Our own probe comes back with the error; the router is the offender.
    const auto sequence = route::QuotedEchoSequence(m.bytes.data(), m.length);
    if (!sequence) return false;
    answer.type = m.error_type;
    answer.code = m.error_code;
    answer.sequence = *sequence;
  } else {
    if (m.has_ip_header) {
      const size_t header = static_cast<size_t>(m.bytes[0] & 0x0F) * 4;
      if (m.length < header + 8) {
        LogPrintf("Too few bytes from %s\n", route::DottedAddress(m.from).c_str());
        return false;
      }
    }
    // A datagram socket only ever hands over replies to its own identifier,
    // which the kernel chose; read it from the reply.
    uint16_t expected = identifier;
    if (mode == platform::IcmpMode::kDatagram && m.length >= 8)
      expected = static_cast<uint16_t>(m.bytes[4] | (m.bytes[5] << 8));
    const auto parsed = route::ParseIcmpAnswer(m.bytes.data(), m.length, m.has_ip_header, expected);
    if (!parsed) return false;
    answer = *parsed;
  }
  for (RouteHop& hop : h->hop_list) {
    if (hop.pings.empty()) continue;
    const int k = answer.sequence - hop.pings.front().sequence;
    if (k < 0 || k >= hop.sent) continue;
    RoutePing& ping = hop.pings[static_cast<size_t>(k)];
    if (hop.finished() || ping.answer_type >= 0) return false;
    if (static_cast<int32_t>(now - ping.send_ms) >= h->ping_timeout_ms) return false;
    ping.recv_ms = now;
    ping.responder = m.from;
    ping.answer_type = answer.type;
    hop.received += 1;
    h->flags.fetch_or(kRouteChanged);
    if (hop.address == 0) hop.address = m.from;
    hop.dsf = answer.dsf;
    if (answer.type == route::kIcmpEchoReply) {
      hop.flags |= kHopDestination;
      h->flags.fetch_or(kRouteEndFound | kRouteDestinationReached);
    } else if (answer.type == route::kIcmpUnreachable) {
      hop.flags |= kHopUnreachable;
      h->flags.fetch_or(kRouteEndFound);
    }
    return true;
  }
  return false;
}

void ComputeRouteStatisticsLocked(RouteTestHandle* h) {
  h->max_ms = -1;
  h->max_loss_permille = 0;
  int n = 0;
  for (RouteHop& hop : h->hop_list) {
    ++n;
    if (hop.from_server) {
      if (hop.avg_ms < 0) {
        hop.flags |= kHopTimedOut;
        if (hop.flags & kHopDestination) h->end_loss_permille = 1000;
      } else {
        h->max_ms = std::max(h->max_ms, hop.max_ms);
        if (hop.flags & kHopDestination) {
          h->flags.fetch_or(kRouteDestinationReached);
          h->end_ms = hop.avg_ms;
          h->end_loss_permille = hop.loss_permille;
        }
      }
    } else {
      int64_t sum = 0;
      int lo = -1, hi = -1;
      for (const RoutePing& p : hop.pings) {
        if (p.answer_type < 0) continue;
        const int r = static_cast<int>(p.recv_ms - p.send_ms);
        lo = lo < 0 ? r : std::min(lo, r);
        hi = std::max(hi, r);
        sum += r;
        h->max_ms = std::max(h->max_ms, r);
        if (p.responder != 0) hop.address = p.responder;
      }
      if (hop.received > 0) {
        h->hops = std::max(h->hops, n);
        hop.min_ms = lo;
        hop.max_ms = hi;
        hop.avg_ms = static_cast<int>((sum + hop.received / 2) / hop.received);
        if (hop.flags & kHopDestination) h->end_ms = hop.avg_ms;
      } else {
        hop.avg_ms = hop.min_ms = hop.max_ms = -1;
      }
      hop.loss_permille = hop.sent == 0 || hop.received >= hop.sent
                              ? 0
                              : ((hop.sent - hop.received) * 1000 + hop.sent / 2) / hop.sent;
    }
    h->max_loss_permille = std::max(h->max_loss_permille, hop.loss_permille);
    if (hop.flags & kHopDestination) {
      h->end_loss_permille = hop.loss_permille;
      break;
    }
  }
}

void FinishUnreachedRouteLocked(RouteTestHandle* h) {
  if (h->flags.load() & kRouteDestinationReached) return;
  auto at = [&](int position) -> RouteHop* {
    if (position < 0 || position >= static_cast<int>(h->hop_list.size())) return nullptr;
    for (int i = 0; i < position; ++i) {
      if (h->hop_list[static_cast<size_t>(i)].hop_number == kHopUnreachedDestination)
        return nullptr;
    }
    return &h->hop_list[static_cast<size_t>(position)];
  };
  if (RouteHop* hop = at(h->hops)) {
    hop->hop_number = kHopNotAnswered;
    h->hops += 1;
  }
  if (RouteHop* hop = at(h->hops)) {
    hop->address = h->dest_address;
    hop->hop_number = kHopUnreachedDestination;
    h->hops += 1;
  }
}

int CheckRouteTarget(RouteTestHandle* h) {
  if (!h->check_target) return kErrNone;
  const std::string host = h->target.substr(0, h->target.find(':'));
  if (h->server && base::EqualsNoCase(host, h->server->host)) return kErrNone;
  if (!h->server || h->server->host.empty()) return kErrForbidden;
  if (GetServerConfig(h->server.get()) == 0) return kErrServerUnreachable;
  const std::string* named = h->server->values.Find(kRouteTargetsKey);
  std::string_view list = named != nullptr ? std::string_view(*named) : std::string_view();
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty() && base::EqualsNoCase(entry, host)) return kErrNone;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return kErrForbidden;
}

void TraceRoute(RouteTestHandle* h) {
  const uint32_t start = Now();
  if (const int refused = CheckRouteTarget(h)) {
    // A page-chosen target would let any permitted site map the user's
    // network: only the test server's own choice is traced.
    LogPrintf("TraceRoute: %s is not a target of the test server\n", h->target.c_str());
    FailHandle(h, refused);
    return;
  }
  uint32_t last_progress = start;
  h->percent.store(0);

  const uint32_t dns_start = Now();
  const uint32_t resolved = ResolveAddress(h->target.c_str());
  h->dns_ms = static_cast<int>(Now() - dns_start);
  h->entered_name = h->target;
  if (resolved == 0) {
    LogPrintf("TraceRoute: Invalid IP address %s\n", route::DottedAddress(0).c_str());
    FailHandle(h, kErrDnsFailed);
    return;
  }

  int socket_error = 0;
  platform::IcmpMode mode = platform::IcmpMode::kRaw;
  std::unique_ptr<RouteProber> prober = OpenProber(&socket_error, &mode);
  if (!prober) {
    LogErrorCode("ping: socket", socket_error);
    LogText("Failed to create an ICMP socket (raw or datagram)\n");
    // The agent holds no capabilities: what the user can change is the
    // system's setting for unprivileged ICMP sockets.
    LogText(
        "The route test needs root, or the user's group in the system setting "
        "net.ipv4.ping_group_range for unprivileged ICMP sockets\n");
    FailHandle(h, kErrSocketOpen);
    return;
  }
  h->icmp_mode = prober->mode() == platform::IcmpMode::kRaw ? "raw" : "datagram";
  LogPrintf("TraceRoute: using %s ICMP socket\n", h->icmp_mode.c_str());

  h->percent.fetch_add(5);
  LogPrintf("\nStarting TraceRoute to %s\n", h->target.c_str());
  {
    std::lock_guard lock(h->hops_mutex);
    h->hop_list.clear();
    h->flags.fetch_and(~kRouteEndFound);
    h->dest_address = resolved;
    h->dest_text = route::DottedAddress(resolved);
    h->hops = h->hops_allocated = h->last_responding_ttl = 0;
    h->end_ms = h->max_ms = -1;
    h->end_loss_permille = h->max_loss_permille = 0;
  }

  int max_ttl = std::min(10, h->max_ttl_cap);
  int64_t total_sent = 0;
  bool ttl_failed = false;
  bool done = false;
  while (!done && h->Terminate.load() == 0) {
    int null_run = 0;
    bool any_pending = false;
    int received_in_pass = 0;
    bool end_now = false;
    for (int t = 1; t <= max_ttl && h->Terminate.load() == 0; ++t) {
      bool send = false;
      uint16_t sequence = 0;
      {
        std::lock_guard lock(h->hops_mutex);
        RouteHop* hop = CreateHopLocked(h, t);
        if (hop->sent < h->pings_per_hop) {
          RoutePing& ping = hop->pings[static_cast<size_t>(hop->sent)];
          hop->sent += 1;
          ping.send_ms = hop->last_send_ms = Now();
          sequence = static_cast<uint16_t>(ping.sequence);
          send = true;
        }
      }
      if (send) {
        int error = 0;
        if (prober->SetTtl(t, &error) != 0) {
          LogErrorCode("ping: couldn't set IP_TTL", error);
          FailHandle(h, kErrNotSupported);
          ttl_failed = true;
          break;
        }
        prober->Send(h->dest_address, sequence);
        ReceiveFor(h, *prober, 10);
        ++total_sent;
      }
      {
        std::lock_guard lock(h->hops_mutex);
        RouteHop& hop = h->hop_list[static_cast<size_t>(t - 1)];
        if (!hop.finished() && static_cast<int32_t>(Now() - hop.last_send_ms) >= h->node_timeout_ms)
          hop.flags |= kHopTimedOut;
        if (hop.flags & kHopTimedOut) {
          if (++null_run >= h->null_hops) end_now = true;
        } else {
          null_run = 0;
        }
        // Past a router that called the destination unreachable every probe
        // gets the same answer from it: those hops would only repeat it.
        if (hop.flags & (kHopDestination | kHopUnreachable)) max_ttl = t;
        if (hop.received > 0) {
          h->last_responding_ttl = t;
          h->hops = std::max(h->hops, t);
          received_in_pass += hop.received;
        }
        if (!hop.finished()) any_pending = true;
      }
      ReceiveFor(h, *prober, 1);
      if (end_now) break;
    }
    if (ttl_failed) break;
    if (LoadState(h->State) == kStateTesting) {
      if (Now() - last_progress >= 1000) {
        {
          std::lock_guard lock(h->hops_mutex);
          const int64_t all = int64_t{std::max(h->hops_allocated, 1)} * h->pings_per_hop;
          h->percent.store(static_cast<int>(
              std::min<int64_t>((received_in_pass + total_sent) * 40 / all + 5, 99)));
          ComputeRouteStatisticsLocked(h);
        }
        last_progress = Now();
        RouteLookupStep(h);
      }
      if ((h->flags.load() & kRouteEndFound) == 0) {
        std::lock_guard lock(h->hops_mutex);
        max_ttl =
            std::min(std::max(max_ttl, h->last_responding_ttl + h->null_hops), h->max_ttl_cap);
      }
    }
    done = !any_pending || end_now;
  }
  prober.reset();

  if (h->Terminate.load() != 0) {
    CloseRouteLookups(h);
    PublishState(h, kStateTerminated);
    return;
  }
  if (LoadState(h->State) != kStateTesting) {
    CloseRouteLookups(h);
    return;
  }
  {
    std::lock_guard lock(h->hops_mutex);
    // Probes beyond a router that called the destination unreachable were
    // answered by that same router; the route ends with it.
    for (size_t i = 0; i < h->hop_list.size(); ++i) {
      if ((h->hop_list[i].flags & kHopUnreachable) == 0) continue;
      h->hop_list.resize(i + 1);
      h->hops = std::min(h->hops, static_cast<int>(i) + 1);
      break;
    }
    ComputeRouteStatisticsLocked(h);
    FinishUnreachedRouteLocked(h);
  }
  RouteFinalLookups(h, start);
  CloseRouteLookups(h);
  h->HasResults.store(1);
  if (h->server) {
    PublishState(h, kStateSendingReport);
    PostRouteReport(h);
  }
  PublishState(h, kStateComplete);
}

}  // namespace ombrel::engine
