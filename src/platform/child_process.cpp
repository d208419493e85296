#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/socket.h"

namespace ombrel::platform {

ChildProcess::~ChildProcess() {
  Stop();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& output_file) {
  if (argv.empty() || pid_ > 0) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!output_file.empty()) {
      const int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

int ChildProcess::Stop(int grace_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const int64_t deadline = NowMs() + grace_ms;
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && NowMs() < deadline) SleepMs(10);
  int result = -1;
  if (done == pid_) {
    result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return result;
}

int FreeLoopbackPort() {
  Socket s = Socket::Open(Family::kIPv4, platform::SocketType::kStream);
  if (!s.valid() || s.Bind(SockAddr::Loopback(Family::kIPv4, 0)) != 0) return 0;
  const auto local = s.LocalAddress();
  return local ? local->port() : 0;
}

bool WaitForLoopbackPort(int port, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    Socket s = Socket::Open(Family::kIPv4, platform::SocketType::kStream);
    if (s.valid() &&
        s.Connect(SockAddr::Loopback(Family::kIPv4, static_cast<uint16_t>(port))) == 0) {
      return true;
    }
    SleepMs(20);
  }
  return false;
}

}  // namespace ombrel::platform
