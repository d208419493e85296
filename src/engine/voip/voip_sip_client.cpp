#include "engine/voip/voip_sip_client.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/voip/voip_sip.h"
#include "platform/socket.h"
#include "protocol/voip_wire.h"

namespace ombrel::engine::voip {

namespace vw = protocol::voip;

namespace {

// What one receive reads at most.
constexpr size_t kReceiveBuffer = 1500;
// Receive waits are cut into slices so that a stop is seen promptly.
constexpr int kSliceMs = 100;
// Messages one exchange takes at most (provisional answers, stale ones), so a
// server that keeps talking cannot hold the test.
constexpr int kMaxAnswersPerExchange = 32;

int64_t Now() {
  return EngineClock().NowMs();
}

struct Connection {
  EngineSocketPtr socket;
  bool udp = true;
  vw::SipReader reader;  // TCP: the byte stream across the exchanges
};

// The number of a "CSeq: <n> <method>" value, and whether the method is ours.
bool AnswersRequest(const vw::SipMessage& m, int32_t cseq, std::string_view method) {
  const auto value = m.Header("CSeq");
  // A server that names no CSeq is taken at its word.
  if (!value) return true;
  std::string_view v = *value;
  const size_t blank = v.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string number(v.substr(0, blank));
  std::string_view rest = v.substr(blank);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return number == std::to_string(cseq) && rest == method;
}

bool SendRequest(Connection* c, const std::string& request) {
  const int length = static_cast<int>(request.size());
  if (c->udp) return c->socket->socket.Send(request.data(), request.size()) == length;
  return SendAll(c->socket.get(), request.data(), length) == length;
}

// The next message within `wait_ms`; nullopt on time-out. *closed is set when
// a TCP peer closed.
std::optional<vw::SipMessage> NextMessage(Connection* c, int wait_ms, bool* closed) {
  if (auto m = c->reader.Next()) return m;
  std::array<char, kReceiveBuffer> buffer{};
  if (c->udp) {
    if (platform::WaitReadable(c->socket->socket, wait_ms) != 1) return std::nullopt;
    // An ICMP error (nothing listens) is read as a failed receive: the wait
    // goes on until its end, as for silence.
    const long n = c->socket->socket.Recv(buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    vw::SipReader datagram;
    datagram.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    datagram.FinishDatagram();
    return datagram.Next();
  }
  const int n = SocketReceive(c->socket.get(), wait_ms / 1000, (wait_ms % 1000) * 1000,
                              buffer.data(), static_cast<int>(buffer.size()));
  if (n < 0) {
    *closed = true;
    return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  c->reader.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
  if (c->reader.broken()) {
    *closed = true;
    return std::nullopt;
  }
  return c->reader.Next();
}

struct ExchangeResult {
  int32_t ms = -1;
  bool answered = false;
  bool rewrite_seen = false;
  int32_t cseq = 0;
};

ExchangeResult RunExchange(Connection* c, vw::SipRequestParts parts, bool with_sdp,
                           const SipPlan& plan, const std::atomic<int>& stop) {
  ExchangeResult r;
  SipExchange exchange(std::move(parts), with_sdp);
  r.cseq = exchange.cseq();
  const std::string method = exchange.request().substr(0, exchange.request().find(' '));
  LogPrintf("SIP sending: %s\r\n", method.c_str());
  if (!SendRequest(c, exchange.request())) {
    LogText("SIP measure: send failed\r\n");
    return r;
  }
  int64_t sent_at = Now();
  int64_t reference = sent_at;
  bool closed = false;
  for (int answers = 0; answers < kMaxAnswersPerExchange && stop.load() == 0 && !closed;) {
    const int64_t left = plan.answer_timeout_ms - (Now() - reference);
    if (left <= 0) {
      LogText("SIP measure: response timeout\r\n");
      break;
    }
    auto m = NextMessage(c, static_cast<int>(std::min<int64_t>(left, kSliceMs)), &closed);
    if (!m) continue;
    ++answers;
    if (m->status == 0) continue;  // a request, not an answer
    // A late answer to an earlier request (a repeat over UDP) is not this
    // request's.
    if (!AnswersRequest(*m, exchange.cseq(), method)) continue;
    LogPrintf("SIP response: %d\r\n", m->status);
    r.answered = true;
    reference = Now();
    const SipExchange::Outcome outcome = exchange.OnAnswer(*m);
    r.rewrite_seen = exchange.rewrite_seen();
    r.cseq = exchange.cseq();
    if (outcome == SipExchange::Outcome::kDone) {
      r.ms = static_cast<int32_t>(std::max<int64_t>(Now() - sent_at, 0));
      break;
    }
    if (outcome == SipExchange::Outcome::kFailed) break;
    if (outcome == SipExchange::Outcome::kResend) {
      LogPrintf("SIP sending: %s\r\n", method.c_str());
      if (!SendRequest(c, exchange.request())) {
        LogText("SIP measure: send failed\r\n");
        break;
      }
      sent_at = reference = Now();
    }
  }
  if (closed) LogText("SIP measure: connection closed\r\n");
  return r;
}

std::string Dotted(uint32_t host_order) {
  return std::to_string(host_order >> 24) + "." + std::to_string((host_order >> 16) & 255) + "." +
         std::to_string((host_order >> 8) & 255) + "." + std::to_string(host_order & 255);
}

bool OpenSocket(const SipPlan& plan, Connection* c, SipTestResult* result) {
  c->udp = plan.udp;
  if (plan.udp) {
    c->socket.reset(CreateUdpSocket(plan.host.c_str(), plan.sip_port, 0));
    // Connected, so the local address is the one the route to the server
    // uses, and only the server's datagrams are read.
    if (!c->socket || plan.sip_port == 0 || c->socket->socket.Connect(c->socket->remote) != 0) {
      LogText("Failed to create UDP socket for SIP test\n");
      c->socket.reset();
      return false;
    }
  } else {
    LogText("Opening SIP socket\n");
    platform::SockAddr address;
    int rtt = 0;
    if (plan.sip_port != 0 && ResolveName(plan.host.c_str(), plan.sip_port, &address) != 0) {
      c->socket.reset(TcpConnect(address, &rtt, 0, 0, plan.connect_timeout_ms));
    }
    if (!c->socket) {
      LogText("Failed to connect to SIP socket\n");
      return false;
    }
  }
  const auto local = c->socket->socket.LocalAddress();
  if (local && local->family() == platform::Family::kIPv4) {
    result->local_address = HostOrderIPv4(*local);
    result->local_port = local->port();
  }
  return true;
}

}  // namespace

SipTestResult RunSipTest(const SipPlan& plan, const std::atomic<int>& stop) {
  SipTestResult result;
  result.cseq = plan.cseq_base;
  if (!plan.do_register && !plan.do_invite && !plan.do_bye) {
    LogText("Not doing SIP tests\n");
    return result;
  }
  Connection c;
  if (!OpenSocket(plan, &c, &result)) return result;
  result.socket_open = true;

  vw::SipRequestParts parts;
  parts.udp = plan.udp;
  parts.local_address = Dotted(result.local_address);
  parts.local_port = result.local_port;
  parts.sip_port = plan.sip_port;
  parts.media_port = plan.media_port;

  // Behind a NAT the server sees another address than the socket's own.
  const bool behind_nat = plan.seen_address != 0 && plan.seen_address != result.local_address;
  bool rewrite_seen = false;
  bool any_answer = false;
  bool redirected = false;
  int32_t cseq = plan.cseq_base;
  const std::pair<const char*, bool> methods[] = {
      {"REGISTER", plan.do_register}, {"INVITE", plan.do_invite}, {"BYE", plan.do_bye}};
  int32_t* times[] = {&result.register_ms, &result.invite_ms, &result.bye_ms};
  for (size_t i = 0; i < std::size(methods); ++i) {
    if (!methods[i].second || stop.load() != 0) continue;
    parts.method = methods[i].first;
    parts.cseq = ++cseq;
    const bool with_sdp = parts.method == "INVITE";
    ExchangeResult r = RunExchange(&c, parts, with_sdp, plan, stop);
    cseq = r.cseq;
    if (!r.answered && plan.udp && !result.via_own_port && stop.load() == 0) {
      LogText("SIP: no answer over UDP, asking again with the socket's own port in the Via\r\n");
      result.via_own_port = true;
      // A NAT's SIP helper keeps sending the answers of the first socket's
      // flow to the port its first Via named: the repeat goes out on a new
      // socket, a new flow, whose Via names its own port from the start.
      if (!OpenSocket(plan, &c, &result)) break;
      parts.local_address = Dotted(result.local_address);
      parts.local_port = result.local_port;
      parts.via_port = result.local_port;
      parts.cseq = ++cseq;
      r = RunExchange(&c, parts, with_sdp, plan, stop);
      cseq = r.cseq;
      if (r.answered && behind_nat) redirected = true;
    }
    *times[i] = r.ms;
    any_answer = any_answer || r.answered;
    rewrite_seen = rewrite_seen || r.rewrite_seen;
  }
  if (redirected) {
    LogText(
        "SIP: answers came only to the socket's own port behind a NAT: a SIP ALG redirects "
        "them\r\n");
  }
  result.alg = AlgVerdict(rewrite_seen || redirected, any_answer);
  result.cseq = cseq;
  return result;
}

}  // namespace ombrel::engine::voip
