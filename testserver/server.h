#pragma once

// The reference test server: configuration, tickets, report store, site
// permission answers, static files and the TCP speed service, all served from
// one event loop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testserver/options.h"

namespace ombrel::testserver {

class Server {
 public:
  explicit Server(Options options);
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

  // The bound ports (the chosen ones when 0 was asked for).
  uint16_t http_port() const;
  uint16_t download_port() const;
  uint16_t upload_port() const;
  // "listening <service> on <addr>:<port>" lines, one per socket.
  std::vector<std::string> ListeningLines() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::testserver
