#pragma once

// Starting and stopping another program: the agent's helper programs, and
// the real binaries that tests drive.

#include <cstddef>
#include <cstdint>
#include <span>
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

// A helper program that holds rights this process lacks, spoken to over one
// connected packet socket that is its standard input and output (each send
// arrives as one message). It starts with an empty environment and none of
// this process's descriptors or blocked signals, so it inherits nothing it
// was not given; its standard error goes to /dev/null.
class HelperProcess {
 public:
  HelperProcess() = default;
  // Stop() with its default grace.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // False, with the system's error number in *error, when it cannot start;
  // a program that cannot be run ends at once with code 127.
  bool Start(const std::vector<std::string>& argv, int* error);
  // False when the helper is gone.
  bool Send(std::span<const uint8_t> message);
  // Waits at most timeout_ms for one message: its length (a longer message
  // is cut to the buffer), 0 when none came, -1 once the helper has closed
  // its side or ended.
  long Receive(std::span<uint8_t> buffer, int timeout_ms);
  // Closes the connection, which tells the helper to end, waits at most
  // grace_ms for it and then kills it. Its exit code, or -1 when it had to be
  // killed or was not running.
  int Stop(int grace_ms = 1000);
  bool running() const { return pid_ > 0; }

 private:
  int pid_ = -1;
  int fd_ = -1;
};

// The helper's side of that socket: its standard input and output.
class ParentChannel {
 public:
  // Valid only when the standard input is such a packet socket, that is when
  // a HelperProcess started this program.
  static ParentChannel FromStandardInput();
  bool valid() const { return valid_; }
  // For waiting on it beside other sockets.
  int fd() const { return 0; }
  // One message without waiting: its length (cut to the buffer), 0 once the
  // parent has closed its side, -1 when there is none or on failure.
  long Receive(std::span<uint8_t> buffer);
  // One message, dropped when the parent's queue is full.
  void SendNoWait(std::span<const uint8_t> message);

 private:
  bool valid_ = false;
};

// Whether path names a regular file this process may execute.
bool IsExecutableFile(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none was found).
int FreeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port within
// timeout_ms.
bool WaitForLoopbackPort(int port, int timeout_ms);

}  // namespace ombrel::platform
