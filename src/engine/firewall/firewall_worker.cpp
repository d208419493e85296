// The firewall worker. A group's ports are probed many at a time: the test
// server opens them in batches (or one by one, for a server that does not
// take batches), each port is probed as soon as it is open, and a port ends
// after one round trip when it gets through or its timeout when not. The
// open requests run on a helper thread, so the time a request takes is never
// added to the answer times of the ports being probed meanwhile.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/encoding.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "engine/core/http_client.h"
#include "engine/core/run_context.h"
#include "engine/firewall/firewall_handle.h"
#include "engine/firewall/firewall_window.h"
#include "platform/ipv4_address.h"
#include "protocol/firewall_wire.h"

namespace ombrel::engine {

namespace fw = protocol::firewall;

namespace {

// The longest single wait, so a terminate request is seen soon.
constexpr int kWaitStepMs = 100;
// While an open request is on its way, how often its answer is looked for.
constexpr int kOpenPollMs = 2;
// The timeout check keeps the server's port this much beyond the timeout.
constexpr int kCheckExtraMs = 10000;
constexpr int kOpenRequestDeadlineMs = 15000;

bool Terminated(const FirewallTestHandle* h) {
  return h->Terminate.load() != 0;
}

int64_t Now() {
  return EngineClock().NowMs();
}

void CollectBody(const char* data, int length, void* user, const HttpResponse*) {
  auto* body = static_cast<std::string*>(user);
  body->assign(data, static_cast<size_t>(std::max(length, 0)));
}

std::string Dotted(uint32_t host_order) {
  return platform::IPv4FromHostOrder(host_order, 0).ip();
}

struct OpenAnswer {
  int status = 0;
  std::string body;
};

// The open-port requests of one test. One request is on its way at a time;
// the ports a client holds open on the server (opened and not yet given
// back) never exceed the share the server announced, so the server never has
// to close a port that is still being probed to make room for a new one.
class PortOpener {
 public:
  PortOpener(FirewallTestHandle* h, size_t share) : h_(h), share_(share) {}
  ~PortOpener() { Wait(); }
  PortOpener(const PortOpener&) = delete;
  PortOpener& operator=(const PortOpener&) = delete;

  bool batches() const { return share_ > 0; }
  bool busy() const { return pending_.valid(); }
  bool answered() const {
    return pending_.valid() &&
           pending_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }
  // How many ports one request may ask for now, with `probing` of the
  // client's ports still being probed.
  size_t room(size_t probing) const {
    if (!batches()) return probing == 0 ? 1 : 0;
    return probing >= share_ ? 0 : share_ - probing;
  }
  // A port is done with: the next request gives it back.
  void Finished(int port) {
    if (batches()) done_.push_back(port);
  }

  // Asks for the ports (one only without batches), each with `token`.
  void Ask(const FirewallPortGroup& g, std::vector<int> ports, uint32_t token) {
    int thread_timeout = g.timeout_ms + (g.timeout_check ? kCheckExtraMs : 0);
    if (thread_timeout == 0) thread_timeout = 5000;
    for (int port : ports) {
      LogPrintf("Sending open firewall %s port %d to %s\n", g.udp() ? "udp" : "tcp", port,
                h_->server->host.c_str());
    }
    std::string path;
    if (batches()) {
      path = fw::FormatOpenPortsPath(ports, thread_timeout, g.udp(), h_->server_address_text, token,
                                     done_);
      done_.clear();
    } else {
      path = fw::FormatOpenPortPath(ports.front(), thread_timeout, g.udp(), h_->server_address_text,
                                    token);
    }
    asked_ = std::move(ports);
    asked_batch_ = batches();
    std::string host = h_->server->host;
    const int port = h_->server->port;
    auto request = [run = CurrentRun(), host = std::move(host), port, path = std::move(path)] {
      ScopedRun scoped(run);
      OpenAnswer a;
      HttpResponse summary;
      a.status = HttpGetUrl(host.c_str(), port, path.c_str(), CollectBody, &a.body, 1, &summary,
                            kOpenRequestDeadlineMs);
      return a;
    };
    try {
      pending_ = std::async(std::launch::async, request);
    } catch (const std::exception&) {
      // No thread to spare: ask here and now.
      std::promise<OpenAnswer> now;
      now.set_value(request());
      pending_ = now.get_future();
    }
  }

  // The answer to the last request, port by port: the accepted ports go to
  // `accepted`, the refused ones to `refused`. Ports whose answer said
  // nothing usable go back to `again`: a server that does not take batches
  // is then asked port by port.
  void Take(std::vector<int>* accepted, std::vector<int>* refused, std::vector<int>* again) {
    const OpenAnswer a = pending_.get();
    std::vector<int> asked = std::move(asked_);
    if (a.status != 200) {
      for (size_t i = 0; i < asked.size(); ++i) LogText("Open firewall test port failed\n");
      *refused = std::move(asked);
      return;
    }
    if (!asked_batch_) {
      LogPrintf("Open firewall test port: %s\n", fw::OpenPortOutcomeText(a.body).c_str());
      (fw::OpenPortAccepted(a.body) ? accepted : refused)->push_back(asked.front());
      return;
    }
    const auto outcomes = fw::ParseOpenPortsAnswer(a.body, asked);
    if (!outcomes) {
      LogText("Open firewall test ports: no answer per port; asking port by port\n");
      share_ = 0;
      *again = std::move(asked);
      return;
    }
    std::vector<uint8_t> answered(asked.size(), 0);
    for (const fw::PortOutcome& o : *outcomes) {
      LogPrintf("Open firewall test port: %s\n", fw::OpenPortOutcomeText(o.outcome).c_str());
      (fw::OpenPortAccepted(o.outcome) ? accepted : refused)->push_back(o.port);
      answered[static_cast<size_t>(std::find(asked.begin(), asked.end(), o.port) - asked.begin())] =
          1;
    }
    for (size_t i = 0; i < asked.size(); ++i) {
      if (answered[i] != 0) continue;
      LogText("Open firewall test port failed\n");
      refused->push_back(asked[i]);
    }
  }

  void Wait() {
    if (pending_.valid()) pending_.wait();
  }

 private:
  FirewallTestHandle* h_;
  size_t share_;
  std::vector<int> done_;
  std::vector<int> asked_;
  bool asked_batch_ = false;
  std::future<OpenAnswer> pending_;
};

uint32_t NewToken() {
  return static_cast<uint32_t>(Now() % fw::kTokenModulus);
}

void TestGroup(FirewallTestHandle* h, FirewallPortGroup* g, PortOpener* opener) {
  try {
    g->times.assign(static_cast<size_t>(g->port_count()) * static_cast<size_t>(g->probes), -1);
  } catch (const std::bad_alloc&) {
    g->times.clear();
  }
  if (g->times.empty()) return;
  const bool direct = !g->target.empty();
  std::string target_text = h->server_address_text;
  if (direct) {
    const uint32_t address = ResolveAddress(g->target.c_str());
    target_text.clear();
    if (address == 0) {
      LogPrintf("Failed to resolve %s\n", g->target.c_str());
    } else {
      target_text = Dotted(address);
    }
  }
  auto count = [&](int result) {
    if (result == 1) {
      ++g->open;
      h->open_ports.fetch_add(1);
    } else {
      ++g->blocked;
      h->blocked_ports.fetch_add(1);
    }
  };
  auto finished = [&](int port, int result) {
    if (!direct) opener->Finished(port);
    count(result);
  };
  std::deque<int> todo;
  for (int port = g->first_port; port <= g->last_port; ++port) {
    if (port >= 1 && port <= 65535) todo.push_back(port);
  }
  if (direct && target_text.empty()) {
    // Nowhere to probe: every port is blocked.
    for (; !todo.empty() && !Terminated(h); todo.pop_front()) count(0);
  }
  FirewallPortWindow window(h, g, target_text, kMaxFirewallSocketsInFlight);
  uint32_t last_token = 0;
  while (!Terminated(h)) {
    if (direct) {
      while (!todo.empty() && window.room() > 0) {
        window.Start(todo.front(), NewToken());
        todo.pop_front();
      }
    } else {
      if (opener->answered()) {
        std::vector<int> accepted;
        std::vector<int> refused;
        std::vector<int> again;
        opener->Take(&accepted, &refused, &again);
        for (int port : accepted) window.Start(port, last_token);
        for (size_t i = 0; i < refused.size(); ++i) count(0);
        todo.insert(todo.begin(), again.begin(), again.end());
      }
      if (!opener->busy() && !todo.empty()) {
        const size_t n = std::min({opener->room(window.size()), window.room(), todo.size()});
        if (n > 0) {
          std::vector<int> ports(todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(n));
          todo.erase(todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(n));
          last_token = NewToken();
          opener->Ask(*g, std::move(ports), last_token);
        }
      }
    }
    if (todo.empty() && window.size() == 0 && !opener->busy()) break;
    window.Step(opener->busy() ? kOpenPollMs : kWaitStepMs, finished);
  }
  // A terminate request: what is on its way ends with what it has.
  window.Step(0, finished);
  g->blocked_list = BuildBlockedPortList(*g);
  if (g->blocked_list.empty()) {
    LogText("No blocked ports\n");
  } else {
    LogPrintf("Blocked ports: %s\n", g->blocked_list.c_str());
  }
}

// The hosts a page may have probed besides the test server: those its
// configuration names. Any other would let a web page scan the user's network.
// Each is also one the run may reach, checked before the first probe: a group
// aimed at a refused address fails the test rather than showing its ports
// as blocked.
bool TargetsAllowed(FirewallTestHandle* h) {
  const std::string* list =
      h->server->values.Find(std::string(fw::kFirewallGroup) + std::string(fw::kKeyTargets));
  for (const auto& g : h->groups) {
    if (g->target.empty()) continue;
    if (list == nullptr || !fw::TargetListNames(*list, g->target)) {
      LogPrintf("Firewall target %s is not named by the test server\n", g->target.c_str());
      return false;
    }
    platform::SockAddr address;
    if (ResolveTarget(g->target.c_str(), 0, &address) == TargetLookup::kRefused) return false;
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
    const std::string* share =
        h->server->values.Find(std::string(fw::kFirewallGroup) + std::string(fw::kKeyBatch));
    PortOpener opener(h, std::min(fw::BatchShare(share), kMaxFirewallSocketsInFlight));
    for (const auto& g : h->groups) {
      if (Terminated(h) || LoadState(h->State) != kStateTesting) break;
      h->current = g.get();
      TestGroup(h, g.get(), &opener);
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
