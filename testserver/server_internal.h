#pragma once

// The core of the server: what its HTTP connections share. One event loop
// thread runs every handler, so none of this needs a lock; the report store
// is worked on by threads of its own, which share nothing of this.

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "testserver/address_counter.h"
#include "testserver/deadline.h"
#include "testserver/listener.h"
#include "testserver/options.h"
#include "testserver/report_store.h"
#include "testserver/server.h"
#include "testserver/service.h"
#include "testserver/store_worker.h"
#include "testserver/ticket_book.h"

namespace ombrel::testserver {

using asio::ip::tcp;

// Bytes that clients' requests hold, in all and per client address, each
// under its cap.
class SharedBudget {
 public:
  SharedBudget(size_t cap, size_t cap_per_address) : cap_(cap), cap_per_address_(cap_per_address) {}

  // Sets one holder's charge from `*held` to `total`; false, with nothing
  // changed, when more would pass the cap or the address's share of it.
  bool Set(const std::string& peer, size_t* held, size_t total) {
    if (total == *held) return true;
    const size_t others = all_ - *held;
    const size_t peer_others = Of(peer) - *held;
    if (total > *held && (others + total > cap_ || peer_others + total > cap_per_address_))
      return false;
    all_ = others + total;
    if (peer_others + total == 0) {
      by_peer_.erase(peer);
    } else {
      by_peer_.insert_or_assign(peer, peer_others + total);
    }
    *held = total;
    return true;
  }
  // True when nothing more fits for `peer`.
  bool Full(const std::string& peer) const { return all_ >= cap_ || Of(peer) >= cap_per_address_; }
  size_t Of(const std::string& peer) const {
    const auto it = by_peer_.find(peer);
    return it == by_peer_.end() ? 0 : it->second;
  }

 private:
  size_t cap_;
  size_t cap_per_address_;
  size_t all_ = 0;
  std::map<std::string, size_t, std::less<>> by_peer_;  // no entries at zero
};

struct Server::Impl final : ServiceHost {
  Impl(Options o, platform::Clock& c, RandomSource& r);
  ~Impl() override;

  // ServiceHost
  asio::io_context& io() override { return loop; }
  const Options& options() const override { return opts; }
  Timekeeper& timekeeper() override { return keeper; }
  TicketBook& tickets() override { return ticket_book; }
  RandomSource& random() override { return *rnd; }
  void Log(const std::string& line) override;
  void AddRoute(HttpRoute route) override;
  Listener* Listen(std::string name, uint16_t port, int capacity, std::function<int()> in_use,
                   Listener::Handler handler, std::string* error) override;
  std::vector<uint16_t> ListeningPorts() const override {
    std::vector<uint16_t> ports;
    for (const auto& listener : listeners) ports.push_back(listener->port());
    return ports;
  }

  void Shutdown();

  // --- state (declared before the event loop so that handlers destroyed with
  // the loop can still reach it) ---
  Options opts;
  platform::Clock* clk;
  RandomSource* rnd;
  // Declared before the loop it posts to, so that the timers of sessions
  // that go with the loop can still leave it.
  Timekeeper keeper{loop, *clk};
  TicketBook ticket_book;
  std::map<std::string, HttpRoute, std::less<>> routes;
  std::vector<std::unique_ptr<Service>> services;
  // HTTP connections open, in all and per client address.
  AddressCounter http_peers;
  // Report body bytes received and not yet stored.
  SharedBudget report_bodies{opts.limits.report_body_budget, opts.limits.report_body_per_address};
  // What the answers that carry stored reports hold while they are sent.
  SharedBudget report_answers{opts.limits.report_answer_budget,
                              opts.limits.report_answer_per_address};
  uint64_t next_ticket = 1;
  std::string access_digest;
  std::string admin_token;  // "" when the operator is known by address only
  bool stopping = false;

  // --- event loop and its sockets (closed before the loop goes) ---
  asio::io_context loop{1};
  asio::signal_set signals{loop};
  std::vector<std::unique_ptr<Listener>> listeners;
  // The report store: one thread writes, another reads, each with a
  // connection of its own. Stopped before the loop goes.
  std::unique_ptr<StoreWorker> writer;
  std::unique_ptr<StoreWorker> reader;
};

}  // namespace ombrel::testserver
