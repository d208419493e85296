#pragma once

// The reference test server: configuration, tickets, report store, site
// permission answers, report pages and static files, and the services of the
// test kinds it hosts (service.h), all served from one event loop.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "testserver/options.h"
#include "testserver/random_source.h"

namespace ombrel::testserver {

class Server {
 public:
  // Every time stamp and deadline the server computes reads `clock`; every
  // unguessable value comes from `random`.
  explicit Server(Options options, platform::Clock& clock = platform::SystemClock(),
                  RandomSource& random = OsRandomSource());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the report store and binds every listener. False with a reason.
  bool Start(std::string* error);
  // Serves on the calling thread until Stop (or SIGINT/SIGTERM when
  // `handle_signals`) ends it.
  void Run(bool handle_signals = false);
  // Ends Run; callable from any thread.
  void Stop();
  // After a test moved the clock given to the constructor: every waiting time
  // limit looks at it again, and the ones that have passed take effect before
  // this returns. Call it from any thread but the one in Run.
  void ClockMoved();

  // The bound port of a listener ("http", "download", "upload"; the chosen
  // one when 0 was asked for), 0 for none of that name.
  uint16_t port(std::string_view name) const;
  uint16_t http_port() const { return port("http"); }
  // "listening <service> on <addr>:<port>" lines, one per socket.
  std::vector<std::string> ListeningLines() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::testserver
