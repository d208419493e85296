#pragma once

// The reference test server in the test's own process, on loopback, with its
// VoIP ports on free ports, for the engine's tests against a real peer.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "testserver/options.h"
#include "testserver/server.h"

namespace ombrel::engine::voip::testutil {

inline uint16_t FreePort(platform::SocketType type) {
  platform::Socket probe = platform::Socket::Open(platform::Family::kIPv4, type);
  probe.Bind(platform::SockAddr::Loopback(platform::Family::kIPv4, 0));
  return probe.LocalAddress()->port();
}

class VoipTestServer {
 public:
  // `adjust` may change the options before the start.
  template <typename Adjust>
  bool Start(Adjust adjust) {
    dir_ = std::filesystem::temp_directory_path() /
           ("ombrel-voip-engine-" + std::to_string(FreePort(platform::SocketType::kStream)));
    std::filesystem::remove_all(dir_);
    testserver::Options o;
    o.addr = "127.0.0.1";
    o.http_port = FreePort(platform::SocketType::kStream);
    o.download_port = o.upload_port = o.capacity.port = 0;
    o.voip.port = FreePort(platform::SocketType::kDatagram);
    o.voip.upload_port = FreePort(platform::SocketType::kDatagram);
    o.voip.sip_port = FreePort(platform::SocketType::kStream);
    o.data_dir = o.web_dir = dir_.string();
    adjust(o);
    options_ = o;
    server_ = std::make_unique<testserver::Server>(std::move(o));
    std::string error;
    if (!server_->Start(&error)) {
      ADD_FAILURE() << error;
      return false;
    }
    thread_ = std::thread([this] { server_->Run(); });
    return true;
  }
  bool Start() {
    return Start([](testserver::Options&) {});
  }
  ~VoipTestServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  const testserver::Options& options() const { return options_; }
  std::string Text() const { return "127.0.0.1:" + std::to_string(server_->http_port()); }
  const std::filesystem::path& data_dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  testserver::Options options_;
  std::unique_ptr<testserver::Server> server_;
  std::thread thread_;
};

}  // namespace ombrel::engine::voip::testutil
