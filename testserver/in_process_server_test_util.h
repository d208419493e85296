#pragma once

// For tests only: the reference test server in the test's own process, on
// loopback, with a data folder of its own and its clock the test's to choose,
// so that tests drive it with plain sockets and move its time themselves.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/loopback_client_test_util.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "testserver/options.h"
#include "testserver/server.h"

namespace ombrel::testserver::testutil {

// A loopback port of `type` that was free a moment ago, for the services
// whose ports must be named before the start (a datagram port cannot be 0).
inline uint16_t FreePort(platform::SocketType type) {
  platform::Socket probe = platform::Socket::Open(platform::Family::kIPv4, type);
  probe.Bind(platform::SockAddr::Loopback(platform::Family::kIPv4, 0));
  const auto bound = probe.LocalAddress();
  return bound ? bound->port() : 0;
}

class InProcessServer {
 public:
  InProcessServer() : dir_(platform::MakeTempDir("ombrel-server-")) {}
  ~InProcessServer() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  // Serves `o` on 127.0.0.1 from a thread of its own: HTTP and the speed
  // ports on ports the system picks, the data and web folder dir(). A
  // capacity port left at its default is turned off, since servers running
  // side by side would share it. The clock must outlive the server.
  ::testing::AssertionResult Start(Options o, platform::Clock& clock = platform::SystemClock()) {
    if (dir_.empty()) return ::testing::AssertionFailure() << "no temporary folder";
    Stop();
    o.addr = "127.0.0.1";
    o.http_port = o.download_port = o.upload_port = 0;
    if (o.capacity.port == Options{}.capacity.port) o.capacity.port = 0;
    o.data_dir = o.web_dir = dir_.string();
    options_ = o;
    server_ = std::make_unique<Server>(std::move(o), clock);
    std::string error;
    if (!server_->Start(&error)) {
      server_.reset();
      return ::testing::AssertionFailure() << "the server does not start: " << error;
    }
    thread_ = std::thread([this] { server_->Run(); });
    return ::testing::AssertionSuccess();
  }
  void Stop() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  Server* operator->() const { return server_.get(); }
  // What it was started with, its ports as asked for.
  const Options& options() const { return options_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string Text() const { return "127.0.0.1:" + std::to_string(server_->http_port()); }

  // The body of the answer to a GET of `target` from `source` (any 127/8
  // address reaches it), the whole answer when it has no body, or "no
  // connection".
  std::string GetBody(const std::string& target, const std::string& source = "127.0.0.1") const {
    platform::testing_support::LoopbackClient c;
    const auto local = platform::SockAddr::Parse(source, 0);
    const auto remote = platform::SockAddr::Parse("127.0.0.1", server_->http_port());
    c.socket() = platform::Socket::Open(local->family(), platform::SocketType::kStream);
    if (c.socket().Bind(*local) != 0 || c.socket().Connect(*remote) != 0) return "no connection";
    c.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const std::string r = c.ReadAll(3000);
    const size_t body = r.find("\r\n\r\n");
    return body == std::string::npos ? r : r.substr(body + 4);
  }

 private:
  std::filesystem::path dir_;
  Options options_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace ombrel::testserver::testutil
