#pragma once

// For tests only: a real forward proxy with Basic authentication ("user",
// "pass"), tinyproxy on a free loopback port in a folder of its own, stopped
// and removed with the object. tinyproxy is one of the project's packages: a
// machine without it is a broken set-up, and Start() fails the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/child_process.h"
#include "platform/process.h"

namespace ombrel::engine::testutil {

class LoopbackProxy {
 public:
  static constexpr const char* kProgram = "/usr/bin/tinyproxy";

  LoopbackProxy() = default;
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;
  ~LoopbackProxy() {
    process_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts it and waits until it listens; a failure says why.
  ::testing::AssertionResult Start() {
    if (!std::filesystem::exists(kProgram)) {
      return ::testing::AssertionFailure()
             << kProgram << " is missing: install tinyproxy (scripts/install-deps.sh)";
    }
    dir_ = platform::MakeTempDir("ombrel-proxy-");
    if (dir_.empty()) return ::testing::AssertionFailure() << "no temporary folder";
    port_ = platform::FreeLoopbackPort();
    if (port_ == 0) return ::testing::AssertionFailure() << "no free loopback port";
    const std::filesystem::path conf = dir_ / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                        << "BasicAuth user pass\nTimeout 10\nMaxClients 8\nLogLevel Info\n"
                        << "DisableViaHeader Yes\n";
    if (!process_.Start({kProgram, "-d", "-c", conf.string()}, log_file())) {
      return ::testing::AssertionFailure() << kProgram << " does not start";
    }
    if (!platform::WaitForLoopbackPort(port_, 5000)) {
      return ::testing::AssertionFailure() << "tinyproxy does not listen: " << Log();
    }
    return ::testing::AssertionSuccess();
  }
  // Stops it before the object goes, as a proxy that went away.
  void Stop() { process_.Stop(); }

  int port() const { return port_; }
  // What it logged: the requests it passed on, with their absolute URLs.
  std::string Log() const {
    std::ifstream in(log_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string log_file() const { return (dir_ / "tinyproxy.log").string(); }

  std::filesystem::path dir_;
  int port_ = 0;
  platform::ChildProcess process_;
};

}  // namespace ombrel::engine::testutil
