#pragma once

// How a test kind lives in the test server. The core serves configuration,
// tickets, reports, site answers, the report pages and static files, and knows
// no kind; each kind is a Service that adds its HTTP routes, its data ports and
// its lines of the configuration reply. Everything runs on the one event loop
// thread, so services need no locks.

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "testserver/deadline.h"
#include "testserver/http_message.h"
#include "testserver/listener.h"
#include "testserver/options.h"
#include "testserver/random_source.h"
#include "testserver/ticket_book.h"

namespace ombrel::testserver {

// One HTTP request that a route answers. The route either answers now, answers
// later (Defer), or takes the connection over for a data transfer.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual const HttpRequest& request() const = 0;
  virtual const std::string& peer() const = 0;
  // The connection ends after the answer.
  virtual void CloseAfterResponse() = 0;
  virtual void Respond(int status, std::string_view type, std::string body,
                       const std::vector<std::pair<std::string, std::string>>& extra = {}) = 0;
  // Calls `again` after `ms` unless the connection ends first; the route
  // answers from there.
  virtual void Defer(int64_t ms, std::function<void()> again) = 0;
  // The socket and what the client sent after its request head; the exchange
  // is over for the core.
  struct Taken {
    asio::ip::tcp::socket socket;
    std::string leftover;
  };
  virtual Taken TakeOver() = 0;
};

struct HttpRoute {
  std::string path;  // exact, not decoded
  // POST routes read a request body themselves; GET routes answer GET and
  // HEAD.
  enum class Method { kGet, kPost } method = Method::kGet;
  std::function<void(const std::shared_ptr<HttpExchange>&)> handler;
};

// What the core offers a service.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual asio::io_context& io() = 0;
  virtual const Options& options() const = 0;
  // The server's clock and the timers that follow it (deadline.h).
  virtual Timekeeper& timekeeper() = 0;
  virtual TicketBook& tickets() = 0;
  // Every token, id, nonce and secret a service hands out comes from here.
  virtual RandomSource& random() { return OsRandomSource(); }
  virtual void Log(const std::string& line) = 0;
  virtual void AddRoute(HttpRoute route) = 0;
  // Binds a port on the server's address, shown in the listening lines; the
  // listener accepts once the server runs. Null with a reason.
  virtual Listener* Listen(std::string name, uint16_t port, int capacity,
                           std::function<int()> in_use, Listener::Handler handler,
                           std::string* error) = 0;
  // The ports of every listener bound so far.
  virtual std::vector<uint16_t> ListeningPorts() const { return {}; }
};

class Service {
 public:
  virtual ~Service() = default;
  // Adds its routes and binds its ports. False with a reason.
  virtual bool Start(ServiceHost& host, std::string* error) = 0;
  // Its lines of the configuration reply, for the client `peer`.
  virtual void AppendConfig(std::string_view /*peer*/, std::string* /*out*/) const {}
  // Called before the event loop goes: a service that owns sockets or
  // timers of its own releases them here, while the loop still exists.
  virtual void Stop() {}
  // Its names in the reply's one plugin list (an agent reads only the last
  // such line, so the core writes it once for every service).
  virtual void AppendPlugins(std::vector<std::string>* /*names*/) const {}
};

// Every kind the server hosts, in the order of their configuration lines.
std::vector<std::unique_ptr<Service>> MakeServices();

// Printable, bounded text for the request log.
std::string LogSafe(std::string_view text, size_t max = 200);

}  // namespace ombrel::testserver
