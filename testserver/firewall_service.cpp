// The firewall service. Every port it opens is bounded three ways: by time
// (the server's limit on the asked time), by count (in all and per client) and
// by whom it serves (only ticket holders ask, and a UDP echo answers only the
// client that asked for it, so it cannot be turned on a third party).

#include "testserver/firewall_service.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "protocol/firewall_wire.h"
#include "testserver/listener.h"

namespace ombrel::testserver {

namespace fw = protocol::firewall;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// A thread timeout of 0 asks for this.
constexpr int64_t kDefaultOpenMs = 5000;
constexpr size_t kDatagramMax = 2048;

std::string AddressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace

OpenPortBook::Admission OpenPortBook::Admit(const std::string& peer) const {
  Admission a;
  const size_t mine = count(peer);
  if (mine >= max_per_peer_ || (ports_.size() >= max_total_ && mine > 0)) {
    for (const auto& [id, holder] : ports_) {
      if (holder == peer) {
        a.evict = id;
        break;
      }
    }
    a.ok = true;
    return a;
  }
  a.ok = ports_.size() < max_total_;
  return a;
}

uint64_t OpenPortBook::Add(const std::string& peer) {
  const uint64_t id = next_id_++;
  ports_.emplace(id, peer);
  return id;
}

void OpenPortBook::Remove(uint64_t id) {
  ports_.erase(id);
}

size_t OpenPortBook::count(const std::string& peer) const {
  return static_cast<size_t>(
      std::count_if(ports_.begin(), ports_.end(), [&](const auto& p) { return p.second == peer; }));
}

int64_t GrantedOpenTime(int64_t requested_ms, const Limits& limits) {
  if (requested_ms <= 0) return std::min(kDefaultOpenMs, limits.firewall_max_open_ms);
  return std::min(requested_ms, limits.firewall_max_open_ms);
}

struct FirewallService::OpenPort : std::enable_shared_from_this<OpenPort> {
  OpenPort(asio::io_context& io, Timekeeper& keeper) : acceptor(io), echo(io), deadline(keeper) {}

  void Accept() {
    auto self = shared_from_this();
    acceptor.async_accept([self](const asio::error_code& ec, tcp::socket socket) {
      if (ec || self->closed) return;
      // The connection got through; that is all the client wants to know.
      asio::error_code ignored;
      socket.close(ignored);
      self->Accept();
    });
  }

  void Receive() {
    auto self = shared_from_this();
    echo.async_receive_from(asio::buffer(buffer), from,
                            [self](const asio::error_code& ec, size_t n) {
                              if (self->closed) return;
                              if (!ec) self->Answer(n);
                              self->Receive();
                            });
  }

  void Answer(size_t n) {
    if (AddressText(from.address()) != peer) return;
    const std::string_view datagram(buffer.data(), n);
    asio::error_code ignored;
    echo.send_to(asio::buffer(datagram), from, 0, ignored);
    if (!token) return;
    const auto tag = fw::ParseCheckDatagram(datagram);
    if (tag && tag->token == *token) {
      check_to = from;
      check_datagram.assign(datagram);
    }
  }

  // The late datagram of the timeout check, when one was asked for.
  void SendLate() {
    if (check_datagram.empty()) return;
    asio::error_code ignored;
    echo.send_to(asio::buffer(check_datagram), check_to, 0, ignored);
  }

  void Shut() {
    closed = true;
    deadline.cancel();
    asio::error_code ignored;
    acceptor.close(ignored);
    echo.close(ignored);
  }

  uint64_t id = 0;
  std::string peer;
  int number = 0;
  bool udp = false;
  std::optional<uint32_t> token;
  bool closed = false;
  tcp::acceptor acceptor;
  udp::socket echo;
  Deadline deadline;
  std::array<char, kDatagramMax> buffer{};
  udp::endpoint from;
  udp::endpoint check_to;
  std::string check_datagram;
};

FirewallService::FirewallService() = default;

FirewallService::~FirewallService() = default;

bool FirewallService::Start(ServiceHost& host, std::string* /*error*/) {
  host_ = &host;
  const Limits& l = host.options().limits;
  book_ = std::make_unique<OpenPortBook>(l.firewall_max_ports, l.firewall_max_ports_per_address);
  host.AddRoute({std::string(fw::kOpenPortPath), HttpRoute::Method::kGet,
                 [this](const auto& ex) { Open(ex); }});
  return true;
}

void FirewallService::AppendConfig(std::string_view /*peer*/, std::string* out) const {
  const Options& o = host_->options();
  *out += std::string(fw::kFirewallGroup) + std::string(fw::kKeyBatch) +
          std::to_string(ClientShare(o.limits)) + "\n";
  if (o.firewall_targets.empty()) return;
  std::string list;
  for (const std::string& t : o.firewall_targets) list += (list.empty() ? "" : ",") + t;
  *out += std::string(fw::kFirewallGroup) + std::string(fw::kKeyTargets) + list + "\n";
}

bool FirewallService::Admitted(const std::string& peer) {
  const int64_t now = host_->timekeeper().NowMs();
  std::erase_if(admitted_until_, [&](const auto& e) { return e.second <= now; });
  const Limits& l = host_->options().limits;
  // A test asks for one port after another, each probed for up to the longest
  // open time: it stays admitted while it keeps asking.
  const int64_t until = now + l.ticket_lease_ms + l.firewall_max_open_ms;
  if (host_->tickets().HasLease(peer, now) || admitted_until_.count(peer) != 0) {
    admitted_until_[peer] = until;
    return true;
  }
  return false;
}

bool FirewallService::OwnPort(int port) const {
  const Options& o = host_->options();
  for (int own : {int{o.http_port}, int{o.download_port}, int{o.upload_port}}) {
    if (own != 0 && own == port) return true;
  }
  // Ports chosen at start-up, and those of every other service.
  for (uint16_t own : host_->ListeningPorts()) {
    if (own == port) return true;
  }
  return false;
}

void FirewallService::Close(uint64_t id) {
  const auto it = open_.find(id);
  if (it == open_.end()) return;
  const std::shared_ptr<OpenPort> port = it->second.lock();
  open_.erase(it);
  book_->Remove(id);
  if (port) {
    host_->tickets().DataEnded(port->peer);
    port->Shut();
  }
}

void FirewallService::Open(const std::shared_ptr<HttpExchange>& ex) {
  const HttpRequest& req = ex->request();
  const std::string peer = ex->peer();
  auto answer = [&](std::string_view outcome, std::string_view body) {
    host_->Log(peer + " \"" + req.method + " " + LogSafe(req.target) + "\" 200 " +
               std::string(outcome));
    ex->Respond(200, "text/plain", std::string(body) + "\n");
  };
  auto refuse = [&](std::string_view reason) {
    const std::string text = std::string(fw::kRefused) + std::string(reason);
    answer(text, text);
  };
  if (fw::IsOpenPortsQuery(req.query)) return OpenSeveral(ex);
  std::string reason;
  const auto request = fw::ParseOpenPortQuery(req.query, &reason);
  if (!request) return refuse(reason);
  if (OwnPort(request->port)) return refuse("ownport");
  if (!Admitted(peer)) return refuse("ticket");
  const std::string outcome =
      OpenOne(peer, request->port, request->udp, request->token,
              GrantedOpenTime(request->thread_timeout_ms, host_->options().limits), true);
  answer(outcome, outcome);
}

void FirewallService::OpenSeveral(const std::shared_ptr<HttpExchange>& ex) {
  const HttpRequest& req = ex->request();
  const std::string peer = ex->peer();
  auto answer = [&](std::string_view outcome, std::string_view body) {
    host_->Log(peer + " \"" + req.method + " " + LogSafe(req.target) + "\" 200 " +
               std::string(outcome));
    ex->Respond(200, "text/plain", std::string(body) + "\n");
  };
  auto refuse = [&](std::string_view reason) {
    const std::string text = std::string(fw::kRefused) + std::string(reason);
    answer(text, text);
  };
  const Limits& l = host_->options().limits;
  std::string reason;
  // One request never asks for more than the client may hold.
  const auto request =
      fw::ParseOpenPortsQuery(req.query, static_cast<size_t>(ClientShare(l)), &reason);
  if (!request) return refuse(reason);
  if (!Admitted(peer)) return refuse("ticket");
  // What the client is done with goes first, so its share covers the new ports.
  for (int port : request->done) CloseOwn(peer, port);
  const int64_t open_ms = GrantedOpenTime(request->thread_timeout_ms, l);
  std::string body;
  size_t opened = 0;
  for (int port : request->ports) {
    const std::string outcome =
        OwnPort(port) ? std::string(fw::kRefused) + "ownport"
                      : OpenOne(peer, port, request->udp, request->token, open_ms, false);
    opened += fw::OpenPortAccepted(outcome) ? 1 : 0;
    if (!body.empty()) body += '\n';
    body += fw::FormatPortOutcome(port, outcome);
  }
  answer("opened " + std::to_string(opened) + " of " + std::to_string(request->ports.size()), body);
}

int FirewallService::ClientShare(const Limits& l) {
  return std::max(1, std::min(l.firewall_max_ports_per_address, l.firewall_max_ports));
}

void FirewallService::CloseOwn(const std::string& peer, int port) {
  std::vector<uint64_t> ids;
  for (const auto& [id, weak] : open_) {
    const std::shared_ptr<OpenPort> p = weak.lock();
    if (p && p->peer == peer && p->number == port) ids.push_back(id);
  }
  for (uint64_t id : ids) Close(id);
}

std::string FirewallService::OpenOne(const std::string& peer, int number, bool udp,
                                     std::optional<uint32_t> token, int64_t open_ms,
                                     bool may_trade) {
  const std::string refused(fw::kRefused);
  const OpenPortBook::Admission admission = book_->Admit(peer);
  // A client asking for several ports has said which it is done with; the
  // ones it still holds may be in the middle of their probes.
  if (!admission.ok || (admission.evict != 0 && !may_trade)) return refused + "busy";
  if (admission.evict != 0) Close(admission.evict);

  const Options& o = host_->options();
  asio::error_code ec;
  const asio::ip::address address =
      asio::ip::make_address(o.addr == "localhost" ? "127.0.0.1" : o.addr, ec);
  if (ec) return refused + "address";
  auto port = std::make_shared<OpenPort>(host_->io(), host_->timekeeper());
  port->peer = peer;
  port->udp = udp;
  port->token = token;
  port->number = number;
  const auto port_number = static_cast<uint16_t>(number);
  if (udp) {
    const udp::endpoint at(address, port_number);
    port->echo.open(at.protocol(), ec);
    if (!ec) port->echo.bind(at, ec);
  } else {
    const tcp::endpoint at(address, port_number);
    port->acceptor.open(at.protocol(), ec);
    if (!ec) port->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) port->acceptor.bind(at, ec);
    if (!ec) port->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return refused + "inuse";

  port->id = book_->Add(peer);
  open_[port->id] = port;
  host_->tickets().DataStarted(peer);
  port->deadline.expires_after(std::chrono::milliseconds(open_ms));
  port->deadline.async_wait([this, port](const asio::error_code& wait_ec) {
    if (wait_ec || port->closed) return;
    if (port->udp) port->SendLate();
    Close(port->id);
  });
  if (udp) {
    port->Receive();
  } else {
    port->Accept();
  }
  return std::string(fw::kAccepted);
}

}  // namespace ombrel::testserver
