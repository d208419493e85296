#include "engine/voip/voip_streams.h"

#include <algorithm>
#include <array>
#include <span>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_socket.h"
#include "engine/core/random_buffer.h"
#include "engine/voip/voip_stats.h"
#include "platform/clock.h"

namespace ombrel::engine::voip {

namespace vw = protocol::voip;

namespace {

constexpr uint32_t kMaxPackets = 300000;
constexpr int64_t kPacingStepUs = 50'000;

int64_t Now() {
  return EngineClock().NowMs();
}

bool SendDatagram(EngineSocket* s, std::span<const uint8_t> d) {
  return s->socket.SendTo(d.data(), d.size(), s->remote) == static_cast<long>(d.size());
}

// One datagram of this session within `wait_ms`; empty on time-out.
std::vector<uint8_t> Receive(EngineSocket* s, int wait_ms, vw::SessionId id) {
  std::array<uint8_t, 2000> buffer{};
  const int n = SocketReceive(s, wait_ms / 1000, (wait_ms % 1000) * 1000, buffer.data(),
                              static_cast<int>(buffer.size()));
  if (n <= 0) return {};
  const auto header = vw::ParseHeader(std::span(buffer.data(), static_cast<size_t>(n)));
  if (!header || header->id != id) return {};
  return {buffer.begin(), buffer.begin() + n};
}

// What asking the server came to, beside its answer.
struct Asked {
  bool send_failed = false;
  bool refused = false;  // the server said this address is over its share
};

// Sends `request` until an answer of `type` comes, at most plan.attempts
// times; the answer, or empty. When `cookie` is given, the request carries it
// from byte `cookie_at` on: a return cookie from the server is kept there and
// the request sent again at once (at most a few times, so that a server
// that keeps sending cookies cannot hold the session).
std::vector<uint8_t> Ask(EngineSocket* s, const StreamPlan& plan, std::vector<uint8_t> request,
                         size_t cookie_at, vw::Cookie* cookie, uint16_t type,
                         const std::atomic<int>& stop, Asked* asked) {
  constexpr int kMaxCookies = 3;
  int cookies = 0;
  if (cookie != nullptr) std::copy(cookie->begin(), cookie->end(), request.begin() + cookie_at);
  for (int attempt = 0; attempt < plan.attempts && !stop.load(); ++attempt) {
    if (!SendDatagram(s, request)) {
      asked->send_failed = true;
      return {};
    }
    const int64_t asked_ms = Now();
    while (!stop.load() && Now() - asked_ms < plan.answer_timeout_ms) {
      auto d = Receive(s, 100, plan.id);
      if (d.empty()) continue;
      const uint16_t got = vw::ParseHeader(d)->type;
      if (got == type) return d;
      if (got == vw::kRefused && vw::ParseRefused(d)) {
        asked->refused = true;
        return {};
      }
      const auto fresh = vw::ParseCookie(d);
      if (cookie != nullptr && fresh && cookies < kMaxCookies) {
        ++cookies;
        *cookie = *fresh;
        std::copy(fresh->begin(), fresh->end(), request.begin() + cookie_at);
        --attempt;  // the answer came: this is the same attempt, proven
        break;
      }
    }
  }
  return {};
}

StreamOutcome NotStarted(const std::atomic<int>& stop, const Asked& asked) {
  return stop.load()        ? StreamOutcome::kStopped
         : asked.refused    ? StreamOutcome::kRefused
         : asked.send_failed ? StreamOutcome::kSocketFailed
                            : StreamOutcome::kNotStarted;
}

int Percent(int64_t part, int64_t whole) {
  return whole <= 0 ? 100 : static_cast<int>(std::min<int64_t>(100, RoundDiv64(part, 100, whole)));
}

}  // namespace

uint32_t PacketsOf(const StreamPlan& plan) {
  const uint64_t pps = std::max<uint32_t>(1, plan.packets_per_second);
  const uint64_t seconds = std::max<uint32_t>(1, plan.seconds);
  return static_cast<uint32_t>(std::min<uint64_t>(pps * seconds, kMaxPackets));
}

StreamResult RunUpstream(const StreamPlan& plan, const std::atomic<int>& stop,
                         std::atomic<int>* percent) {
  StreamResult r;
  const uint32_t n = PacketsOf(plan);
  const uint32_t pps = std::max<uint32_t>(1, plan.packets_per_second);
  r.sent_ms.assign(n, 0);
  r.received_ms.assign(n, kLost);
  EngineSocketPtr s(CreateUdpSocket(plan.host.c_str(), plan.port, 0));
  if (!s) {
    r.outcome = StreamOutcome::kSocketFailed;
    return r;
  }
  Asked asked;
  const auto start = vw::Encode(vw::StartSend{plan.id, n, std::max<uint32_t>(1, plan.seconds),
                                              vw::ClampPacketSize(plan.packet_size)});
  if (Ask(s.get(), plan, {start.begin(), start.end()}, 0, nullptr, vw::kSendConfirm, stop, &asked)
          .empty()) {
    r.outcome = NotStarted(stop, asked);
    return r;
  }
  std::vector<uint8_t> packet(vw::ClampPacketSize(plan.packet_size));
  const uint8_t* noise = GetRandomBuffer(packet.size());
  if (noise != nullptr) std::copy_n(noise, packet.size(), packet.begin());
  // Packet i is due at i * 1e6 / pps us after the confirmation, whatever the
  // time the sends before it took. The thread sleeps to that time on the
  // monotonic clock with a fine timer slack: sleeping a fixed millisecond
  // step puts up to a whole step of jitter on a voice line's own pacing.
  platform::UseFineTimerSlack();
  const int64_t send_start_us = platform::NowUs();
  for (uint32_t i = 0; i < n; ++i) {
    if (stop.load()) {
      r.outcome = StreamOutcome::kStopped;
      return r;
    }
    const int64_t due_us = send_start_us + static_cast<int64_t>(uint64_t{i} * 1'000'000 / pps);
    // Long gaps are slept in steps so that a stop gets through.
    bool due = false;
    while (!stop.load() && !due) due = platform::SleepTowardUs(due_us, kPacingStepUs);
    if (!due) continue;  // stopped: ends at the loop's head
    vw::WriteUpData(packet, plan.id, i);
    r.sent_ms[i] = static_cast<int32_t>((platform::NowUs() - send_start_us) / 1000);
    SendDatagram(s.get(), packet);  // a datagram the socket refuses is lost, as on the line
    if (percent != nullptr) percent->store(Percent(i + 1, n));
  }
  const int64_t last = Now();
  while (!stop.load() && Now() - last < plan.settle_ms) EngineClock().SleepMs(10);

  size_t filled = 0;
  StreamPlan once = plan;
  once.attempts = 1;
  // The server sends pages only to a client that echoes its return cookie;
  // the first page request (and one after the cookie has aged) brings it.
  vw::Cookie cookie{};
  // Every page but the last holds at least one word, so n + 1 pages bound a
  // server that keeps answering.
  for (uint32_t page = 0; page <= n && !stop.load(); ++page) {
    const auto request = vw::WithCookie(vw::EncodePageRequest(plan.id, page), cookie);
    std::vector<uint8_t> d;
    for (int attempt = 0; attempt < plan.attempts && d.empty() && !stop.load(); ++attempt) {
      auto answer =
          Ask(s.get(), once, request, vw::kPageRequestSize, &cookie, vw::kPage, stop, &asked);
      if (asked.refused) break;
      auto parsed = vw::ParsePage(answer);
      // A page answering an earlier request is dropped.
      if (parsed && parsed->number == page) d = std::move(answer);
    }
    auto parsed = vw::ParsePage(d);
    if (!parsed) {
      r.outcome = stop.load()     ? StreamOutcome::kStopped
                  : asked.refused ? StreamOutcome::kRefused
                                  : StreamOutcome::kNoPages;
      r.missing_page = page;
      return r;
    }
    if (parsed->words == 0) break;
    for (int32_t v : parsed->values) {
      if (filled >= n) break;
      // -1 and every other negative value mean "not received".
      r.received_ms[filled++] = v < 0 ? kLost : v;
    }
  }
  for (int32_t v : r.received_ms) r.received += v != kLost;
  r.outcome = stop.load() ? StreamOutcome::kStopped : StreamOutcome::kCompleted;
  if (percent != nullptr) percent->store(100);
  return r;
}

StreamResult RunDownstream(const StreamPlan& plan, const std::atomic<int>& stop,
                           std::atomic<int>* percent) {
  StreamResult r;
  const uint32_t n = PacketsOf(plan);
  r.sent_ms.assign(n, 0);
  r.received_ms.assign(n, kLost);
  EngineSocketPtr s(CreateUdpSocket(plan.host.c_str(), plan.port, 0));
  if (!s) {
    r.outcome = StreamOutcome::kSocketFailed;
    return r;
  }
  // The stream comes only once the request echoes the server's return
  // cookie: the first request, without one, brings it.
  vw::Cookie cookie{};
  const auto request = vw::WithCookie(
      vw::Encode(vw::StartReceive{
          plan.id, vw::ClampPacketSize(plan.packet_size),
          static_cast<uint32_t>(n / std::max<uint32_t>(1, plan.packets_per_second)),
          std::max<uint32_t>(1, plan.packets_per_second), plan.priority}),
      cookie);
  Asked asked;
  if (Ask(s.get(), plan, request, vw::kStartReceiveSize, &cookie, vw::kReceiveConfirm, stop,
          &asked)
          .empty()) {
    r.outcome = NotStarted(stop, asked);
    return r;
  }
  const int64_t start = Now();
  int64_t last = start;
  std::vector<bool> seen(n, false);
  while (!stop.load() && static_cast<uint32_t>(r.received) < n &&
         Now() - last < plan.answer_timeout_ms) {
    auto d = Receive(s.get(), 100, plan.id);
    auto m = vw::ParseDownData(d);
    if (!m) continue;
    last = Now();
    // Numbers compare unsigned; a duplicate counts once.
    if (m->number >= n || seen[m->number]) continue;
    seen[m->number] = true;
    r.sent_ms[m->number] = m->send_ms;
    r.received_ms[m->number] = static_cast<int32_t>(last - start);
    ++r.received;
    if (percent != nullptr) percent->store(Percent(r.received, n));
  }
  r.outcome = stop.load() ? StreamOutcome::kStopped : StreamOutcome::kCompleted;
  if (percent != nullptr) percent->store(100);
  return r;
}

}  // namespace ombrel::engine::voip
