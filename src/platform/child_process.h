#pragma once

// Starting and stopping another program, for tests that drive real binaries.

#include <string>
#include <vector>

namespace ombrel::platform {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Stops the program (SIGTERM, then SIGKILL after two seconds) and reaps it.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] with the arguments; standard output and error go to
  // output_file (appended; "" keeps the caller's). False when it cannot start.
  bool Start(const std::vector<std::string>& argv, const std::string& output_file);
  // Exit status, or -1 when it had to be killed or was not running.
  int Stop(int grace_ms = 2000);
  bool running() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none was found).
int FreeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port within
// timeout_ms.
bool WaitForLoopbackPort(int port, int timeout_ms);

}  // namespace ombrel::platform
