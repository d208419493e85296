#pragma once

// The reference test server in the test's own process, on loopback, with its
// VoIP ports on free ports, for the engine's tests against a real peer.

#include <gtest/gtest.h>

#include <string>

#include "platform/socket.h"
#include "protocol/server_protocol.h"
#include "testserver/in_process_server_test_util.h"
#include "testserver/options.h"

namespace ombrel::engine::voip::testutil {

class VoipTestServer {
 public:
  // `adjust` may change the options before the start.
  template <typename Adjust>
  ::testing::AssertionResult Start(Adjust adjust) {
    using testserver::testutil::FreePort;
    testserver::Options o;
    o.voip.port = FreePort(platform::SocketType::kDatagram);
    o.voip.upload_port = FreePort(platform::SocketType::kDatagram);
    o.voip.sip_port = FreePort(platform::SocketType::kStream);
    // The tests read what the engine stored, as the server's operator.
    o.admin_from = {"127.0.0.1"};
    adjust(o);
    return server_.Start(std::move(o));
  }
  ::testing::AssertionResult Start() {
    return Start([](testserver::Options&) {});
  }

  const testserver::Options& options() const { return server_.options(); }
  std::string Text() const { return server_.Text(); }
  // The body of the answer to a GET of `target`.
  std::string Get(const std::string& target) const { return server_.GetBody(target); }
  // Takes a ticket as another test would: with max_tests 1 the server is
  // then busy for everyone else while the ticket's lease lasts.
  bool TakeTicket() const {
    return Get("/" + std::string(protocol::server::kTicketPath))
               .find(protocol::server::kTicketSeparator) != std::string::npos;
  }

 private:
  testserver::testutil::InProcessServer server_;
};

}  // namespace ombrel::engine::voip::testutil
