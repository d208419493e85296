#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

namespace {

// Waits at most grace_ms for the process to end, then kills it; its exit
// code, or -1 when it had to be killed or died of a signal.
int ReapWithin(pid_t pid, int grace_ms) {
  int status = 0;
  const int64_t deadline = NowMs() + grace_ms;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && NowMs() < deadline) SleepMs(5);
  if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

int ChildProcess::Stop(int grace_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const int result = ReapWithin(pid_, grace_ms);
  pid_ = -1;
  return result;
}

HelperProcess::~HelperProcess() {
  Stop();
}

bool HelperProcess::Start(const std::vector<std::string>& argv, int* error) {
  if (argv.empty() || pid_ > 0) {
    if (error) *error = EINVAL;
    return false;
  }
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    if (error) *error = errno;
    return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* no_environment[] = {nullptr};
  // Everything the child does between fork and exec must be safe in a
  // copy of a threaded process, so what it needs is prepared here.
  rlimit files{};
  const int last_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
                              files.rlim_cur < 65536
                          ? static_cast<int>(files.rlim_cur)
                          : 65536;
  const pid_t pid = fork();
  if (pid < 0) {
    if (error) *error = errno;
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fallback, nullptr);
    const int null_fd = open("/dev/null", O_RDWR);
    if (dup2(pair[1], 0) < 0 || dup2(pair[1], 1) < 0 || null_fd < 0 || dup2(null_fd, 2) < 0)
      _exit(127);
      // The helper may hold rights this process lacks: it must not get the
      // pages' connections or any other descriptor along with them.
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
      for (int fd = 3; fd < last_fd; ++fd) close(fd);
    execve(args[0], args.data(), no_environment);
    _exit(127);
  }
  close(pair[1]);
  fd_ = pair[0];
  pid_ = pid;
  return true;
}

bool HelperProcess::Send(std::span<const uint8_t> message) {
  if (fd_ < 0) return false;
  ssize_t sent;
  do {
    sent = send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

long HelperProcess::Receive(std::span<uint8_t> buffer, int timeout_ms) {
  if (fd_ < 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  // A closed side reads as an empty message; the protocol has none.
  return n == 0 ? -1 : n;
}

int HelperProcess::Stop(int grace_ms) {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (pid_ <= 0) return -1;
  const int result = ReapWithin(pid_, grace_ms);
  pid_ = -1;
  return result;
}

ParentChannel ParentChannel::FromStandardInput() {
  ParentChannel channel;
  int type = 0;
  socklen_t length = sizeof type;
  channel.valid_ =
      getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
  return channel;
}

long ParentChannel::Receive(std::span<uint8_t> buffer) {
  if (!valid_) return -1;
  ssize_t n;
  do {
    n = recv(0, buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ParentChannel::SendNoWait(std::span<const uint8_t> message) {
  if (!valid_) return;
  ssize_t sent;
  do {
    sent = send(1, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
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
