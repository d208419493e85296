#pragma once

// For tests only: the reference test server as a child process on free
// loopback ports, with a data folder of its own, so that parallel tests
// never share a port or a report store.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/loopback_client_test_util.h"
#include "platform/wait_until_test_util.h"
#include "protocol/server_protocol.h"

namespace ombrel::engine::testutil {

inline std::string ReferenceServerBinary() {
  return std::string(OMBREL_BINARY_DIR) + "/testserver/ombrel-testserver";
}

struct ReferenceServer {
  platform::ChildProcess process;
  int http_port = 0;
  int download_port = 0;
  int upload_port = 0;
  std::filesystem::path dir;  // its data and its log, removed with it
  std::string log_file;

  ReferenceServer() = default;
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;
  ~ReferenceServer() {
    process.Stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Starts it with the extra options and waits for its HTTP and data ports.
  // A server that is not built fails the test: the build makes it beside
  // every test binary that needs it, so a missing one is a broken set-up.
  bool Start(const std::vector<std::string>& extra = {}) {
    if (!std::filesystem::exists(ReferenceServerBinary())) {
      ADD_FAILURE() << ReferenceServerBinary() << " is not built (target ombrel-testserver)";
      return false;
    }
    http_port = platform::FreeLoopbackPort();
    download_port = platform::FreeLoopbackPort();
    upload_port = platform::FreeLoopbackPort();
    dir =
        std::filesystem::temp_directory_path() /
        ("ombrel-reference-" + std::to_string(http_port) + "-" + std::to_string(platform::NowMs()));
    std::filesystem::create_directories(dir);
    log_file = (dir / "server.log").string();
    std::vector<std::string> argv = {
        ReferenceServerBinary(), "--addr", "127.0.0.1", "--http-port", std::to_string(http_port),
        "--download-port", std::to_string(download_port), "--upload-port",
        std::to_string(upload_port),
        // Not the default: parallel servers would share it.
        "--capacity-port", std::to_string(platform::FreeLoopbackPort()), "--data-dir",
        (dir / "data").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!process.Start(argv, log_file)) return false;
    return platform::WaitForLoopbackPort(http_port, 10000) &&
           platform::WaitForLoopbackPort(download_port, 10000) &&
           platform::WaitForLoopbackPort(upload_port, 10000);
  }
  std::string Text() const { return "127.0.0.1:" + std::to_string(http_port); }
  // Takes a ticket as another test would: started with "--max-tests 1", the
  // server is then busy for everyone else while the ticket's lease lasts.
  // The connections that showed its ports listening count as a running test
  // until the server has seen them close: until then it answers "MAX".
  bool TakeTicket() const {
    return platform::testing_support::WaitUntil([this] {
      platform::testing_support::LoopbackClient c(static_cast<uint16_t>(http_port));
      c.Send("GET /" + std::string(protocol::server::kTicketPath) +
             " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      const std::string answer = c.ReadAll(3000);
      return answer.starts_with("HTTP/1.1 200 OK") &&
             answer.find(protocol::server::kTicketSeparator, answer.find("\r\n\r\n")) !=
                 std::string::npos;
    });
  }
};

}  // namespace ombrel::engine::testutil
