#pragma once

// The core of the server: what its HTTP connections share. One event loop
// thread runs every handler, so none of this needs a lock.

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "testserver/deadline.h"
#include "testserver/listener.h"
#include "testserver/options.h"
#include "testserver/report_store.h"
#include "testserver/server.h"
#include "testserver/service.h"
#include "testserver/ticket_book.h"

namespace ombrel::testserver {

using asio::ip::tcp;

struct Server::Impl final : ServiceHost {
  Impl(Options o, platform::Clock& c);
  ~Impl() override;

  // ServiceHost
  asio::io_context& io() override { return loop; }
  const Options& options() const override { return opts; }
  Timekeeper& timekeeper() override { return keeper; }
  TicketBook& tickets() override { return ticket_book; }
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
  // Declared before the loop it posts to, so that the timers of sessions
  // that go with the loop can still leave it.
  Timekeeper keeper{loop, *clk};
  std::unique_ptr<ReportStore> store;
  TicketBook ticket_book;
  std::map<std::string, HttpRoute, std::less<>> routes;
  std::vector<std::unique_ptr<Service>> services;
  int http_connections = 0;
  // Report body bytes received and not yet stored, in all and per client
  // address (entries at zero are removed).
  size_t report_bytes_in_flight = 0;
  std::map<std::string, size_t, std::less<>> report_bytes_by_peer;
  uint64_t next_ticket = 1;
  std::string access_digest;
  std::mt19937_64 rng;
  bool stopping = false;

  // --- event loop and its sockets (closed before the loop goes) ---
  asio::io_context loop{1};
  asio::signal_set signals{loop};
  std::vector<std::unique_ptr<Listener>> listeners;
};

}  // namespace ombrel::testserver
